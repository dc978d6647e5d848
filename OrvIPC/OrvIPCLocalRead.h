// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOCALREAD_H
#define ORVIPCLOCALREAD_H

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"
#include "OrvIPCInbox_p.h"
#include "OrvIPCPostTable_p.h"
#include "OrvIPCSendQueue_p.h"
#include "OrvIPCThread.h"
#include "OrvIPCWriter_p.h"

#include <QtCore/QBasicTimer>
#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtNetwork/QLocalSocket>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

class OrvIPCReply;
class OrvIPCReplyPrivate;
class OrvIPCWakeup;

// The connection channel behind both endpoints: it decodes the frames of the socket it
// is attached to into received(), and queues outgoing messages for its sender thread.
//
// Threads: the channel, its socket and everything below marked "endpoint thread" belong
// to the thread that created the channel. send() and post() may be called from any
// thread. On the endpoint thread, with nothing ahead of it, a message is framed and
// written at once; otherwise it is queued, and the sender thread frames it; the bytes
// are written back on the endpoint thread, so a socket is never used off its own thread.
//
// Receiving: the socket's readyRead only decodes into the inbox, which delivers in
// order from the event loop of the endpoint thread, once per batch (its header has the
// rule). No host code therefore runs inside the socket's own signal: a slot may post(),
// run an event loop, move or destroy the endpoint. An answer to a post() made outside
// a received() slot takes its turn in the inbox, so that post() returns after every
// message that came before it; any other post() is answered as soon as its answer is
// decoded.
//
// An endpoint moved with moveToThread() takes its channel along, though the channel has
// no parent (the endpoint deletes it at a chosen point of its own destruction): its
// wake-up is the endpoint's child and moves with it; on the move the channel lets go of
// its thread, and the wake-up's first signal in the new thread pulls it there. So the
// channel always shares the endpoint's thread, and whatever is posted or queued to it
// (slots, deleteLater, timers) keeps working after a move; a channel that merely avoided
// thread-bound parts would still receive queued calls on the thread it was made in.
class OrvIPCLocalRead : public QObject, private OrvIPCInbox::Sink
{
    Q_OBJECT

public:
    // endpoint: the object whose thread the channel follows (null: it stays put)
    explicit OrvIPCLocalRead(QLocalSocket *socket, QObject *endpoint = nullptr);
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
    // Sends data and waits for the answer: the first message received with the same
    // id. Returns its content, or the empty text when the connection ends, the channel
    // goes away or msecs (unless negative) pass; *answered (if given) tells whether an
    // answer came. The answer is not emitted as received(). On the endpoint thread the
    // wait is a local event loop; on any other thread the caller blocks, with no event
    // loop of its own, until one of those happens.
    QString post(const OrvIPCData &data);
    QString post(const OrvIPCData &data, int msecs, bool *answered = nullptr);
    // Sends data and returns at once a reply that finishes with the answer, a timeout
    // (msecs, unless negative), the connection's end, or its abort; any thread with an
    // event loop. On the endpoint thread the reply is a child of endpoint and finishes
    // in the delivery order; elsewhere it has no parent and is told by a queued call.
    OrvIPCReply *request(const OrvIPCData &data, int msecs, QObject *endpoint);
    // Where received messages go instead of the received() signal: the endpoint emits
    // its own signal there, one emission per message rather than two. Empty: the
    // channel emits received().
    using Receiver = std::function<void(const OrvIPCData &message)>;
    void setReceiver(Receiver receiver);
    // Called, in the inbox's order, where queueEnd() marked the end of a connection:
    // after every message that arrived before it.
    void setEndHandler(std::function<void()> handler);
    // Asked before drained() is scheduled: false when nobody would hear it, which spares
    // the event loop a call per drain. Unset: drained() is always emitted.
    void setDrainListener(std::function<bool()> listening);
    // Asked before the socket's bytesWritten() is emitted for bytes written straight to
    // the system, which Qt does not count: false when nobody but the channel would hear
    // it. Unset: it is always emitted.
    void setBytesWrittenListener(std::function<bool()> listening);
    // Marks the end of the connection in the inbox (see setEndHandler()). The posts
    // answered at once end now, those waiting in order once the end is delivered.
    void queueEnd();
    // Delivers at once what the inbox holds; for a destructor whose waits decoded
    // messages that no event loop will deliver any more.
    void deliverPending();

    // The largest length word accepted from the peer; 0 (the default) accepts any. A
    // frame above it or malformed ends the connection (see refused()), and the
    // socket's read buffer is bounded by it, so a peer cannot make us hold more than
    // the limit and a constant.
    void setMaxFrameSize(qint64 bytes);
    qint64 maxFrameSize() const { return m_maxFrameSize; }

    // Ends every waiting post() with the empty text, now.
    void abortPosts();

    // Writes out everything sent before this call and waits until the socket has
    // passed it to the system, at most msecs. True when all of it was written and the
    // connection stands.
    // A negative msecs waits without limit. Endpoint thread only.
    bool flush(int msecs);

    // Messages sent and not yet handed to the system: queued, framed, or still in the
    // socket's buffer (counted per write). What a connection's end drops is no longer
    // counted. Any thread.
    qint64 queuedMessages() const;

Q_SIGNALS:
    // by reference: no copy per receiver; the signal reads received(OrvIPCData)
    void received(const OrvIPCData &data);
    void error(QLocalSocket::LocalSocketError socketError);
    // The peer broke the frame limit (DatagramTooLargeError) or sent a malformed frame
    // (UnknownSocketError); error() has just been emitted with the same code, and the
    // socket is aborted next. The client hears error(); the server, which takes its
    // socket errors from the socket itself, hears this.
    void refused(QLocalSocket::LocalSocketError socketError);
    // queuedMessages() fell to 0 because the last of it reached the system; emitted
    // from the event loop (a queued call), and only if it is still 0 by then
    void drained();

private Q_SLOTS:
    void onStateChanged(QLocalSocket::LocalSocketState socketState);
    void onDataReceived();
    // true when every frame ready went into the socket; false when they were kept back
    bool writePending();
    void onWoken();
    void onMoving();
    void onBytesWritten();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void setConnected(bool connected);
    // True when the socket takes writes: Qt reports ConnectedState before the device is
    // open, and a write in that window is lost.
    bool socketWritable() const;
    // no peer check is asked for, or this connection has passed it
    bool peerCleared() const { return !m_peerCheck || m_peerAccepted; }
    // Waits (until deadline) for the sender to frame what was sent so far and writes it
    // to the socket; returns how many sends that covers.
    quint64 handOver(const QDeadlineTimer &deadline);
    // OrvIPCInbox::Sink
    After deliverMessage(OrvIPCInbox::Entry &entry) override;
    After deliverEnd() override;
    void scheduleDelivery() override;
    void handOverDelivery() override;
    After afterSlot() const;
    // Emits a reply's finished() as a slot of ours, with the checks that follow one.
    After tell(OrvIPCReplyPrivate *reply);
    // Finishes the replies of this thread that the ends delivered so far have ended.
    After finishEndedRequests();
    void refuse(QIODevice *device, OrvIPCFrame::Verdict verdict);
    // refuse() from the event loop, once the frames before the bad one are delivered
    void queueRefusal(const QPointer<QIODevice> &device, OrvIPCFrame::Verdict verdict);
    void applyReadBufferSize();
    // Keeps what a post() on another thread may read of the socket's state up to date.
    void noteSocketState();
    // Counts as handed what has left the socket's buffer since, and schedules drained()
    // when that emptied the queue.
    void updateHanded();
    // After writes: counts what went past Qt's buffer as handed and schedules the
    // bytesWritten() that Qt does not emit for it.
    void noteSentPast();
    // Emits that bytesWritten() now, if it is still due.
    void reportSentPast();
    // Counts the passes of this thread's event loop: the first message written on the
    // endpoint's thread in a pass may go straight to the system, while the rest of a
    // burst after it waits in Qt's buffer and leaves in one write, as before.
    static void followPasses();
    // What is due at the end of the pass: the held frames and the delivery. False on a
    // thread with no event dispatcher, where nothing is scheduled.
    bool scheduleDue();
    // Does it now, from the timer or the end of a pass.
    void runDue();
    // The end of a pass of this thread's event loop: the channels due run now.
    static void runDueOfThisThread();
    // The frames the writer held in this pass go out.
    void writeHeld();

    // -- endpoint thread only --
    QPointer<QLocalSocket> m_socket;             // not owned
    bool m_peerCheck = false;      // connections wait for acceptPeer()
    bool m_peerAccepted = false;   // ... and this one has had it
    bool m_refusing = false;       // a bad frame was met: nothing more is read from this socket
    OrvIPCInbox m_inbox;
    std::deque<OrvIPCFrame::Fields> m_decoded;   // one readyRead's frames
    // active while something is due at the end of the pass (held frames, a delivery):
    // a zero timer, or the end of the pass, whichever comes first (the timer also where
    // the dispatcher reports no passes)
    QBasicTimer m_dueTimer;
    bool m_dueThisPass = false;   // in this thread's list for the end of the pass
    bool *m_goneFlag = nullptr;   // set by the destructor while a slot of ours runs
    // the one message object every delivery fills (received() is never re-entered);
    // shared, so that a slot that destroys us still holds what it was given
    std::shared_ptr<OrvIPCData> m_message;
    Receiver m_receiver;
    std::function<void()> m_endHandler;
    OrvIPCFrame::ReadState m_readState;   // the frame being read, and memory kept for the next
    bool m_readingLarge = false;          // a large content is coming in: the socket's buffer is bounded
    qint64 m_maxFrameSize = 0;  // 0: no limit
    quint64 m_endsDelivered = 0;      // connection ends delivered so far
    // a slot moved us while ended replies were told: the new thread tells the rest
    std::atomic<bool> m_endedRequestsLeft{false};

    // -- shared with threads that post (it has its own lock) --
    OrvIPCPostTable m_posts;

    bool m_drainScheduled = false;
    std::function<bool()> m_drainListening;
    // bytes written past Qt, not yet reported as bytesWritten() of that socket
    qint64 m_unreported = 0;
    QPointer<QLocalSocket> m_unreportedSocket;
    bool m_reportScheduled = false;
    std::function<bool()> m_bytesWrittenListening;
    // the pass of this thread's event loop that wrote past Qt last
    quint64 m_bypassPass = ~quint64(0);

    // -- shared with the sender thread and with other threads that send --
    OrvIPCSendQueue m_queue;
    OrvIPCWriter m_writer{m_queue};     // the endpoint thread's writes into the socket
    OrvIPCWakeup *m_wakeup = nullptr;   // the endpoint's child (else ours); the sender's "frames ready"
    // The thread where send() may write at once: the endpoint's, and none while it moves.
    std::atomic<QThread *> m_home{nullptr};
    OrvIPCThread m_thread;              // started by the first send that queues
};

#endif // ORVIPCLOCALREAD_H
