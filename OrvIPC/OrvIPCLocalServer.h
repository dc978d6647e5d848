// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOCALSERVER_H
#define ORVIPCLOCALSERVER_H

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCGlobal.h>
#include <OrvIPC/OrvIPCReply.h>

#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <memory>

class OrvIPCLocalServerPrivate;

/// The listening side: a QLocalServer that serves one peer at a time, exchanging
/// OrvIPCData messages with it, and that can start and watch a companion program.
///
/// crashed() reports that the peer's connection ended, or that the companion failed to
/// start or crashed; after a peer has gone, the next connection is served. A connection
/// that arrives while a peer is served is announced by signalsNewConnection() and then
/// closed. Use it from the thread it lives in, which must run an event loop; send() and
/// queuedMessages() may also be called from other threads. moveToThread() moves it with
/// everything it uses.
class ORVIPC_EXPORT OrvIPCLocalServer : public QLocalServer
{
    Q_OBJECT

public:
    /// A server that does not listen yet; see startServer().
    explicit OrvIPCLocalServer(QObject *parent = nullptr);
    /// Writes out what was sent to the peer, hangs up and closes the server, then ends
    /// the companion: kills it, or after delkillProcess(false) waits for it to exit by
    /// itself and kills it only if it still runs when the budget is spent. All of its
    /// waits together take at most shutdownTimeout(), but for up to a second more for a
    /// companion that was killed once the budget was spent (a killed process ends at once).
    ~OrvIPCLocalServer() override;

    /// Bounds the waits of the destructor (writing out to the peer, the companion's
    /// end) and of restartProcess(), in milliseconds; 30000 by default. A negative
    /// value waits without limit. A companion that was killed is given at least a
    /// second to end.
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

    /// Listens under name. By default only the user running this process can connect.
    /// The name is held by a lock on `<socket path>.lock` that the system lets go when this
    /// process ends; a lock file that no live process holds never blocks a name. A socket
    /// left behind by a server that died is cleared first; a name held by a live server
    /// is left alone, its socket untouched: then isListening() is false and serverError()
    /// is QAbstractSocket::AddressInUseError. A server that answers on the socket counts
    /// as live even when its lock file is gone (deleted by a cleaner of the temporary
    /// folder); asking makes it see a connection that ends at once. Does nothing more
    /// while already listening.
    ///
    /// Should accepting a connection fail later (on Unix, when the process has no
    /// descriptor left, Qt then closes the listening socket and deletes its file), the
    /// server keeps its name and listens again at once: that connection is dropped, and
    /// the next ones are served once descriptors are free. Only if listening again fails
    /// too does it let go of the name: isListening() is false, serverError() is
    /// QAbstractSocket::SocketResourceError, errorString() says why, and a warning is
    /// logged; startServer() may be called again.
    /// A name whose socket path is too long (on Linux over 107 bytes, 106 with Qt 6) and,
    /// on Qt 6, QLocalServer::AbstractNamespaceOption are refused: nothing is listened
    /// on or removed, and errorString() says why.
    void startServer(const QString &name, int maxPendingConnections = 30,
                     QLocalServer::SocketOptions options = QLocalServer::UserAccessOption);
    /// Why the last startServer() does not listen: QLocalServer's text, or the
    /// server's own when it refused the name or the options before Qt saw them.
    /// (It hides QLocalServer::errorString(), which knows nothing of those.)
    QString errorString() const;
    /// The error of the last startServer(), with the same source as errorString():
    /// QAbstractSocket::HostNotFoundError for a name that is too long,
    /// QAbstractSocket::UnsupportedSocketOperationError for an abstract name, and
    /// QAbstractSocket::SocketResourceError once the server has given its name up because
    /// it could neither accept a connection nor listen again.
    QAbstractSocket::SocketError serverError() const;
    /// As startServer(name, maxPendingConnections(), socketOptions()), with QLocalServer's
    /// defaults for both unless they were set: the name is held and respected in the same
    /// way. True when the server listens under name; false while it already listens (as
    /// with QLocalServer) or when the name is refused or taken, with serverError() and
    /// errorString() telling why. A call through a QLocalServer pointer or reference
    /// reaches QLocalServer's own listen(), which neither holds nor respects a name: use
    /// startServer() there. listen(qintptr) adopts a listening socket and is QLocalServer's.
    bool listen(const QString &name);
    using QLocalServer::listen;
    /// Stops listening, as QLocalServer::close() does, and lets go of the name at once,
    /// so that another server, here or in another process, can take it; a peer being
    /// served stays until it leaves. QLocalServer::close() is not virtual: called through
    /// a QLocalServer pointer or reference it closes all the same, and the name is let go
    /// once the event loop has turned (or by the next startServer()).
    void close();
    /// Makes the name unreachable and stops taking new peers; a peer being served stays
    /// until it leaves. The name stays this server's until it is closed or destroyed.
    void stopServer();
    /// The name that setServerName() stored last, whatever the server listens under.
    QString getServerName() const;
    /// Only stores the name; it neither starts nor moves listening.
    void setServerName(const QString &name);

    /// Queues a copy of data for the peer; waits for one if there is none yet.
    void send(const OrvIPCData &data);
    /// Sends data and waits for the answer (same id); returns its content, or an empty
    /// string when the connection ends or crashed() is emitted. With no peer attached it
    /// waits for one: the message goes to the next peer, and without a timeout the wait
    /// lasts until that peer answers or leaves. On the server's own thread the wait is a
    /// local event loop, and post() returns only after every message that arrived before
    /// its answer (or before the end, then after crashed()) has been received(); inside a
    /// received() slot nothing more is delivered until the slot returns, but the answer
    /// still comes. From any other thread the caller blocks, without an event loop of
    /// its own.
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
    /// aborted. With no peer attached the message waits for the next one, as for post();
    /// a companion's failure ends no reply (its connection's end does).
    /// A message too large to send is refused: the reply finishes with Refused
    /// from the event loop. On the server's thread the reply is the server's child and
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

    /// The user id of the peer being served, as the system tells it (for a decision of
    /// the host's own about a client); -1 while no peer is served, or where unknown.
    qint64 peerUserId() const;
    /// The process id of the peer being served; -1 while none is, or where unknown.
    qint64 peerProcessId() const;

    /// Waits until every message sent so far has been handed to the system, at most
    /// msecs (-1: without limit). True when all of it was written and a peer is still
    /// connected; false on a timeout, with no peer (what is queued waits for one), or
    /// when the peer's connection has ended (what was queued for it is dropped).
    bool waitForBytesWritten(int msecs = 30000);
    /// How many messages were sent and not yet handed to the system (queued, also for a
    /// peer still to come, or in the socket's buffer; counted per write). Messages that
    /// the end of a connection dropped are not counted. Any thread.
    qint64 queuedMessages() const;

    /// Starts the companion program with these arguments. While a companion is starting
    /// or running, it does nothing (program() and arguments() stay); once it has ended
    /// (exited, crashed, was killed or failed to start) it starts the program given,
    /// through the same process(). restartProcess() ends a running one first. Its stdout
    /// and stderr go to this process's own unless setProcessChannelMode() says otherwise.
    void startProcess(const QString &program, const QStringList &arguments,
                      QIODevice::OpenMode mode = QIODevice::ReadWrite);
    /// Starts the companion with the program and arguments stored by setProgram() and
    /// setArguments(); like the other overload, it does nothing while a companion runs,
    /// and it waits up to 30 s for the start.
    void startProcess(QIODevice::OpenMode mode = QIODevice::ReadWrite);
    /// Kills the companion, if one runs; crashed() and companionFinished() follow.
    void killProcess();
    /// Ends the companion if it runs (a kill, then a wait of at most shutdownTimeout(),
    /// but at least a second; this end gives companionFinished() but never crashed()),
    /// then starts program() with arguments() and the open mode of the last start
    /// (ReadWrite if there was none). A companion that does not end in that time is not
    /// restarted (a warning in the orvipc.server category says so). May be called from
    /// a crashed() or companionFinished() slot; a call from a slot that reports a
    /// companion already replaced by a newer one (as the restart's own kill is) does
    /// nothing: the newer one stays.
    void restartProcess();
    /// The companion's process object, owned by the server: null before the first
    /// start, then the same object for every restart. Its pid, state, exit code and
    /// error are there to read; let the server start and end it.
    QProcess *process() const;
    /// What happens to the companion's stdout and stderr, from its next start on.
    /// QProcess::ForwardedChannels (the default) writes them to this process's own;
    /// with a mode that captures them, read them through process(), or they pile up.
    void setProcessChannelMode(QProcess::ProcessChannelMode mode);
    /// The mode set by setProcessChannelMode(); QProcess::ForwardedChannels unless set.
    QProcess::ProcessChannelMode processChannelMode() const;
    /// Whether the destructor kills the companion at once (true by default). With false
    /// it writes out what was sent, hangs up, and gives the companion up to
    /// shutdownTimeout() to exit by itself before it kills it. Either way the companion
    /// does not outlive the server.
    void delkillProcess(bool kill);
    /// The companion's program: the one given to startProcess() or setProgram() last.
    const QString &program();
    /// Stores the companion's program for startProcess(mode) and restartProcess(); a
    /// companion that runs is not changed.
    void setProgram(const QString &program);
    /// The companion's arguments: those given to startProcess() or setArguments() last.
    QStringList arguments() const;
    /// Stores the companion's arguments for startProcess(mode) and restartProcess(); a
    /// companion that runs is not changed.
    void setArguments(const QStringList &arguments);

Q_SIGNALS:
    /// A message from the peer arrived (answers to post() excepted), in the order sent.
    void received(const OrvIPCData &data);
    /// A connection arrived; socketDescriptor is the one Qt handed over. The server's own
    /// slot, connected first, attaches it, or closes it while a peer is served.
    void signalsNewConnection(quintptr socketDescriptor);
    /// The peer's connection ended, or the companion failed to start or crashed. When
    /// the companion is also the peer, its crash gives two: the companion's, just before
    /// companionFinished(), and the connection's, whenever the socket notices. The
    /// companion's is emitted from the event loop once QProcess has done with the end,
    /// so a slot may restart the companion, or delete or move the server.
    void crashed();
    /// The peer's socket reported an error, with Qt's code unchanged.
    void error(QLocalSocket::LocalSocketError socketError);
    /// The companion has ended, whatever the way: a normal exit with any code (also
    /// before it connected), a crash, killProcess() or restartProcess(). For a crash or
    /// a kill, exitStatus is QProcess::CrashExit, exitCode the signal's number and, but
    /// for restartProcess()'s own kill, crashed() came just before. Emitted from the
    /// event loop with that companion's own code and status, also when a newer one has
    /// started since; a slot may restart the companion, or delete or move the server.
    /// Not emitted for a companion that failed to start (crashed() only) nor for the
    /// end the server's own destructor brings.
    void companionFinished(int exitCode, QProcess::ExitStatus exitStatus);
    /// queuedMessages() has fallen to 0: the last message sent has been handed to the
    /// system. Emitted on the server's thread from its event loop, never from inside
    /// send() or a wait, and only if the count is still 0 then; not emitted when the end
    /// of a connection drops what was queued (crashed() says so).
    void queueDrained();
    /// A peer has been attached and is served from now on: its messages come as
    /// received(), send() and post() go to it, and its end is crashed(). Emitted once per
    /// peer, from the event loop, before the peer's first received(); peerProcessId() and
    /// peerUserId() tell who it is (unless it has left already). Not emitted for a
    /// connection that signalsNewConnection() announces and the server then closes.
    void peerConnected();

protected:
    /// Announces the connection with signalsNewConnection() instead of queueing it:
    /// nextPendingConnection() stays empty and newConnection() is never emitted.
    void incomingConnection(quintptr socketDescriptor) override;

private Q_SLOTS:
    void onNewConnection(quintptr socketDescriptor);
    void onErrorOccurred(QProcess::ProcessError error);
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onDisconnected();

private:
    friend class OrvIPCLocalServerPrivate;
    std::unique_ptr<OrvIPCLocalServerPrivate> d;
};

#endif // ORVIPCLOCALSERVER_H
