// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOCALREAD_H
#define ORVIPCLOCALREAD_H

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"
#include "OrvIPCSendQueue_p.h"
#include "OrvIPCThread.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtNetwork/QLocalSocket>

#include <deque>
#include <functional>

class OrvIPCWakeup;

// The connection channel behind both endpoints: it decodes the frames of the socket it
// is attached to into received(), and queues outgoing messages for its sender thread.
//
// Threads: the channel, its socket and everything below marked "endpoint thread" belong
// to the thread that created the channel. send() may be called from any thread. On the
// endpoint thread, with nothing ahead of it, a message is framed and written at once;
// otherwise it is queued, and the sender thread frames it; the bytes are written back
// on the endpoint thread, so a socket is never used off its own thread.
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

    // Queues a copy of data, or writes it at once (see above); never waits on the
    // socket. A message whose frame would be too large is refused with a warning. Any
    // thread.
    void send(const OrvIPCData &data);
    // Sends data and waits, in a local event loop, for the answer: the first message
    // received with the same id. Returns its content, or the empty text when the
    // connection ends, the channel goes away or (second form) msecs pass. The answer is
    // not emitted as received(). Endpoint thread only.
    QString post(const OrvIPCData &data);
    QString post(const OrvIPCData &data, int msecs);
    // Where received messages go instead of the received() signal: the endpoint emits
    // its own signal there, one emission per message rather than two. Empty: the
    // channel emits received().
    using Receiver = std::function<void(const OrvIPCData &message)>;
    void setReceiver(Receiver receiver);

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
    struct PendingPost;

    void setConnected(bool connected);
    // True when the socket takes writes: Qt reports ConnectedState before the device is
    // open, and a write in that window is lost.
    bool socketWritable() const;
    // Waits (until deadline) for the sender to frame what was sent so far and writes it
    // to the socket; returns how many sends that covers.
    quint64 handOver(const QDeadlineTimer &deadline);
    void deliverInbox(QIODevice *device);
    void deliver(const OrvIPCData &message);
    void finishPosts(bool channelGone);

    // -- endpoint thread only --
    QPointer<QLocalSocket> m_socket;             // not owned
    QHash<QByteArray, PendingPost *> m_pending;  // waiting posts by message id
    bool m_peerCheck = false;      // connections wait for acceptPeer()
    bool m_peerAccepted = false;   // ... and this one has had it
    // Messages decoded and not yet delivered, oldest first. A slot may run an event
    // loop (a nested post()) in which more arrive; every delivery takes from the front,
    // so the order stays that of the frames.
    std::deque<OrvIPCFrame::Fields> m_inbox;
    Receiver m_receiver;
    QByteArray m_readBuffer;    // takes one frame's bytes at a time
    QByteArray m_writeBuffer;   // builds one frame written at once

    // -- shared with the sender thread and with other threads that send --
    OrvIPCSendQueue m_queue;
    OrvIPCWakeup *m_wakeup = nullptr;   // child; the sender's "frames ready"
    OrvIPCThread m_thread;              // started by the first send that queues
};

#endif // ORVIPCLOCALREAD_H
