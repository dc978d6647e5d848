// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOCALREAD_H
#define ORVIPCLOCALREAD_H

#include "OrvIPCData.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtNetwork/QLocalSocket>

#include <atomic>
#include <condition_variable>
#include <mutex>

class OrvIPCRunnable;
class OrvIPCThread;
class OrvIPCWakeup;

// The connection channel behind both endpoints: it decodes the frames of the socket it
// is attached to into received(), and queues outgoing messages for its sender thread.
//
// Threads: the channel, its socket and everything below marked "endpoint thread" belong
// to the thread that created the channel. send() may be called from any thread. The
// sender thread only frames queued messages; the bytes are written back on the
// endpoint thread, so a socket is never used off its own thread.
class OrvIPCLocalRead : public QObject
{
    Q_OBJECT

public:
    explicit OrvIPCLocalRead(QLocalSocket *socket);
    ~OrvIPCLocalRead() override;

    // Attaches the channel to socket (null: to no socket). An earlier socket is not
    // detached; call detachSocket() first.
    void setSocket(QLocalSocket *socket);
    // Stops listening to the socket; it is no longer written to either.
    void detachSocket();
    // Waits (up to 30 s) for the socket to be disconnected, then schedules it for
    // deletion and forgets it. The caller detaches first.
    void closeSocket();
    QLocalSocket *socket() const { return m_socket; }

    // With a check, each new connection of the socket is neither written to nor read
    // from until acceptPeer(): the endpoint first looks at who is at the other end.
    void setPeerCheck(bool required);
    void acceptPeer();

    // Queues a copy of data; never waits on the socket. Any thread.
    void send(const OrvIPCData &data);
    // Sends data and waits, in a local event loop, for the answer: the first message
    // received with the same id. Returns its content, or the empty text when the
    // connection ends, the channel goes away or (second form) msecs pass. The answer is
    // not emitted as received(). Endpoint thread only.
    QString post(const OrvIPCData &data);
    QString post(const OrvIPCData &data, int msecs);
    // Ends every waiting post() with the empty text.
    void abortPosts();

    // Writes out everything sent before this call and waits until the socket has
    // passed it to the system, at most msecs. True when all of it was written and the
    // connection stands.
    // Endpoint thread only; meant for the endpoints' destructors.
    bool flush(int msecs);

Q_SIGNALS:
    // by reference: no copy per receiver; the signal reads received(OrvIPCData)
    void received(const OrvIPCData &data);
    void error(QLocalSocket::LocalSocketError socketError);

private Q_SLOTS:
    void onStateChanged(QLocalSocket::LocalSocketState socketState);
    void onDataReceived();
    void writePending();

private:
    friend class OrvIPCThread;

    struct PendingPost;

    void setConnected(bool connected);
    // Waits (until deadline) for the sender to frame what was sent so far and writes it
    // to the socket; returns how many sends that covers.
    quint64 handOver(const QDeadlineTimer &deadline);
    void deliver(const OrvIPCData &message);
    void finishPosts(bool channelGone);

    // -- endpoint thread only --
    QPointer<QLocalSocket> m_socket;             // not owned
    QHash<QByteArray, PendingPost *> m_pending;  // waiting posts by message id
    bool m_peerCheck = false;      // connections wait for acceptPeer()
    bool m_peerAccepted = false;   // ... and this one has had it

    // -- set by the constructor, then only used: both threads reach them --
    OrvIPCThread *m_thread = nullptr;   // owned; started by the first send (under m_mutex)
    OrvIPCWakeup *m_wakeup = nullptr;   // child; the sender's "frames ready"

    // -- shared with the sender thread, under m_mutex --
    // (std primitives rather than QMutex/QWaitCondition: ThreadSanitizer sees them)
    std::mutex m_mutex;
    std::condition_variable m_wake;   // the sender waits here for jobs and a socket
    std::condition_variable m_idle;   // flush() waits here for m_handedOver to grow
    QList<OrvIPCRunnable *> m_queue;  // owned, oldest first
    QList<QByteArray> m_outbox;   // batches of frames built, not yet handed to the socket
    quint64 m_generation = 0;     // bumped when a connection ends: older frames are dropped
    bool m_connected = false;     // a connected socket is attached (set on the endpoint thread)
    bool m_stopping = false;
    bool m_senderWaiting = false;
    bool m_writeScheduled = false;
    // counts send() calls (changed under the lock, also read without it by the sender
    // while it polls for work), and the jobs the sender has framed or dropped since:
    // flush() waits until the second reaches what the first was when it began
    std::atomic<quint64> m_sendCount{0};
    quint64 m_handedOver = 0;
};

#endif // ORVIPCLOCALREAD_H
