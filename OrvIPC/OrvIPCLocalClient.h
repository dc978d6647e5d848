// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOCALCLIENT_H
#define ORVIPCLOCALCLIENT_H

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCGlobal.h>
#include <OrvIPC/OrvIPCReply.h>

#include <QtCore/QString>
#include <QtNetwork/QLocalSocket>

#include <memory>

class OrvIPCLocalClientPrivate;

/// The connecting side: a QLocalSocket that connects to an OrvIPCLocalServer by name
/// once, in its constructor, and exchanges OrvIPCData messages with it.
///
/// The endpoint serves one connection in its life. When that connection ends, whichever
/// side ended it, crashed() is emitted once and nothing more is reported; a host that
/// wants to connect again makes a new endpoint. Use it from the thread it lives in, which
/// must run an event loop; send() and queuedMessages() may also be called from other
/// threads. moveToThread() moves it with everything it uses.
///
/// On Unix the client talks only to a server whose process runs as the same user as
/// this process, or as root (anyone can create a name in the shared temporary folder).
/// That is checked before anything is written or read. A server of another user is
/// refused: the connection is closed at once, state() is UnconnectedState, error() reads
/// SocketAccessError (check it after the constructor, whose own connection may be the
/// refused one), errorString() names the server's user id, peerUserId() tells it, and
/// error(SocketAccessError) is emitted. Neither received() nor crashed() follows: the
/// connection never stood.
/// AcceptAnyServerUser turns the check off.
class ORVIPC_EXPORT OrvIPCLocalClient : public QLocalSocket
{
    Q_OBJECT

public:
    /// How the client treats the server it connects to.
    enum Option {
        /// The default: only a server run by this process's user or by root is accepted.
        NoOptions = 0x0,
        /// Accepts a server run by any user, for hosts that talk across users on
        /// purpose (check peerUserId() yourself then).
        AcceptAnyServerUser = 0x1
    };
    Q_DECLARE_FLAGS(Options, Option)
    Q_FLAG(Options)

    /// Connects to serverName, waiting up to 30 s; state() tells the outcome.
    explicit OrvIPCLocalClient(const QString &serverName, QObject *parent = nullptr);
    /// Connects to serverName as the constructor above does, with options applying
    /// already to that connection.
    OrvIPCLocalClient(const QString &serverName, Options options, QObject *parent = nullptr);
    /// Writes out what was sent, then waits for the server to end the connection
    /// (crashed() is emitted if it does), then closes it; both waits together take at
    /// most shutdownTimeout().
    ~OrvIPCLocalClient() override;

    /// Bounds the destructor's waits (writing out what was sent, then the server's
    /// hang-up), in milliseconds; 30000 by default. A negative value waits without
    /// limit. The server never hangs up by itself, so a client that is destroyed while
    /// connected takes this long unless disconnectFromServer() was called first.
    void setShutdownTimeout(int msecs);
    /// The bound set by setShutdownTimeout(); 30000 unless set.
    int shutdownTimeout() const;

    /// The largest frame accepted from the peer, as the count of bytes its length word
    /// announces (the frame less its first 4 bytes); 0, the default, accepts any, as
    /// every peer of the wire format expects. With a limit, a length word above it ends
    /// the connection at once: error() reports QLocalSocket::DatagramTooLargeError; a
    /// length word below the smallest frame (8) or negative, or a frame whose key and
    /// payload do not fill its length word exactly, reports
    /// QLocalSocket::UnknownSocketError. Messages before that frame are delivered,
    /// nothing of it is, and crashed() follows as for any end. While a frame arrives,
    /// no more than the limit and about 64 KiB are buffered for it. It bounds receiving
    /// only: what this side sends is not checked against the peer's limit. A negative
    /// value counts as 0.
    void setMaxFrameSize(qint64 bytes);
    /// The limit set by setMaxFrameSize(); 0 (no limit) unless set.
    qint64 maxFrameSize() const;

    /// The last error of the socket, as QLocalSocket::error() tells it, except after a
    /// refused server: then QLocalSocket::SocketAccessError, until the next connection
    /// attempt. A refusal in the constructor happens before any slot can be connected
    /// to the signal, so this is where a host learns of it. It hides QLocalSocket's
    /// getter (which is not virtual: called through a QLocalSocket pointer, it reads
    /// UnknownSocketError after a refusal). The signal of the same name overloads it,
    /// so a pointer to the signal names its parameter:
    /// QOverload<QLocalSocket::LocalSocketError>::of(&OrvIPCLocalClient::error).
    QLocalSocket::LocalSocketError error() const;

    /// Queues a copy of data and returns at once; a sender thread writes it.
    void send(const OrvIPCData &data);
    /// Sends data and waits for the answer: the first message that arrives with the
    /// same id. Returns its content; returns an empty string when the connection ends
    /// (or never stood), after crashed(). The answer is not emitted as received(). On
    /// the client's own thread the wait is a local event loop, and post() returns only
    /// after every message that arrived before its answer has been received(); inside a
    /// received() slot nothing more is delivered until the slot returns, but the answer
    /// still comes. From any other thread the caller blocks, without an event loop of
    /// its own, until the answer or the end of the connection.
    QString post(const OrvIPCData &data);
    /// As post(data), but gives up after msecs and then returns an empty string; an
    /// answer that arrives later is emitted as received(). A negative msecs waits as
    /// post(data) does.
    QString post(const OrvIPCData &data, int msecs);
    /// As post(data, msecs), and sets *answered (unless null) to true only when an
    /// answer came: it tells an empty answer from none (a timeout, or the connection
    /// ended). An answer that arrives after the timeout is emitted as received().
    QString post(const OrvIPCData &data, int msecs, bool *answered);
    /// Sends data as send() does and returns at once, without waiting and without an
    /// event loop of its own; the reply finishes with the answer (the first message
    /// that arrives with the same id, not emitted as received()), when msecs pass
    /// (negative: no limit), when the connection ends (after crashed()), or when it is
    /// aborted. A message too large to send is refused: the reply finishes with Refused
    /// from the event loop. On the client's thread the reply is the client's child and
    /// finishes in the order of delivery: every message that arrived before the answer
    /// has been received() by then. From another thread, which must run an event loop,
    /// the reply lives there, has no parent and is the caller's to delete. See
    /// OrvIPCReply.
    OrvIPCReply *request(const OrvIPCData &data, int msecs = -1);
    /// As request(data, msecs), then calls \a f with the reply in the thread of
    /// \a context once it has finished, and deletes the reply; see
    /// OrvIPCReply::onFinished(). \a context lives in the calling thread.
    template <typename Functor>
    void request(const OrvIPCData &data, int msecs, const QObject *context, Functor f)
    {
        request(data, msecs)->onFinished(context, std::move(f));
    }

    /// Waits until every message sent so far has been handed to the system, at most
    /// msecs (-1: without limit). True when all of it was written and the connection
    /// still stands; false on a timeout, or when the connection has ended (what was
    /// queued then is dropped).
    bool waitForBytesWritten(int msecs = 30000) override;

    /// How many messages were sent and not yet handed to the system (queued, or in the
    /// socket's buffer; counted per write, so a large batch counts until all of it has
    /// gone). Messages that the end of the connection dropped are not counted. Any thread.
    qint64 queuedMessages() const;

    /// Closes the socket as QLocalSocket::close() does, after handing everything sent so
    /// far to it, as disconnectFromServer() does: it is written out before the connection
    /// ends. abort() is the way to end it at once and drop what is unwritten.
    void close() override;

    /// The user id of the server's process, as the system reported it when the
    /// connection was made (also for a refused server); -1 before any connection, or
    /// where the system does not tell.
    qint64 peerUserId() const;
    /// The process id of the server, known like peerUserId(); -1 where unknown.
    qint64 peerProcessId() const;

Q_SIGNALS:
    /// A message from the server arrived (answers to post() excepted), in the order sent.
    void received(const OrvIPCData &data);
    /// The connection has ended, whoever ended it; emitted once. The client does not
    /// reconnect: make a new one to connect again.
    void crashed();
    /// hides QLocalSocket's signal of the same name: this one is emitted while the
    /// connection is served, with Qt's error code unchanged
    void error(QLocalSocket::LocalSocketError socketError);
    /// queuedMessages() has fallen to 0: the last message sent has been handed to the
    /// system. Emitted on the client's thread from its event loop, never from inside
    /// send() or a wait, and only if the count is still 0 then; not emitted when the end
    /// of the connection drops what was queued (crashed() says so).
    void queueDrained();

private Q_SLOTS:
    void onDisconnected();
    void onConnected();
    void onStateAfterEnd(QLocalSocket::LocalSocketState socketState);

private:
    friend class OrvIPCLocalClientPrivate;
    std::unique_ptr<OrvIPCLocalClientPrivate> d;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(OrvIPCLocalClient::Options)

#endif // ORVIPCLOCALCLIENT_H
