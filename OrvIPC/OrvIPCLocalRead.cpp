// SPDX-License-Identifier: MIT
#include "OrvIPCLocalRead.h"

#include "OrvIPCFrame.h"
#include "OrvIPCLogging.h"
#include "OrvIPCRunnable.h"
#include "OrvIPCWakeup.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

namespace {
// the read and write buffers keep the largest frame seen up to this size, sparing the
// allocator a large block (and its page faults) for every message
constexpr int KeptBuffer = 4 << 20;
// a large content goes to the socket in writes of this size: the socket's buffer then takes
// it in blocks the allocator hands out again, not one fresh block of the whole text per
// message, whose pages fault in on both sides every time
constexpr qint64 WritePiece = 64 * 1024;
}

// One waiting post(). It lives on post()'s stack; m_pending only points at it.
struct OrvIPCLocalRead::PendingPost
{
    QEventLoop loop;
    QString reply;
    PendingPost *shadowed = nullptr;   // an outer post() waiting under the same id
    bool done = false;
    bool channelGone = false;

    void finish()
    {
        done = true;
        loop.quit();
    }
};

OrvIPCLocalRead::OrvIPCLocalRead(QLocalSocket *socket)
    : QObject(nullptr)
    , m_wakeup(new OrvIPCWakeup(this))
    , m_thread(m_queue, *m_wakeup)
{
    connect(m_wakeup, &OrvIPCWakeup::woken, this, &OrvIPCLocalRead::writePending);
    setSocket(socket);
}

OrvIPCLocalRead::~OrvIPCLocalRead()
{
    finishPosts(true);
    m_queue.stop();
    m_thread.wait();
}

void OrvIPCLocalRead::setSocket(QLocalSocket *socket)
{
    m_socket = socket;
    if (!socket) {
        setConnected(false);
        return;
    }
    qRegisterMetaType<QLocalSocket::LocalSocketError>("QLocalSocket::LocalSocketError");
    connect(socket, &QLocalSocket::stateChanged, this, &OrvIPCLocalRead::onStateChanged);
    connect(socket, &QIODevice::readyRead, this, &OrvIPCLocalRead::onDataReceived);
    connect(socket, &QLocalSocket::errorOccurred, this, &OrvIPCLocalRead::error);
    // the device is open only once connected() is emitted: frames held until then go out
    connect(socket, &QLocalSocket::connected, this, &OrvIPCLocalRead::writePending);
    // an accepted socket is connected before it is attached and reports no state change
    setConnected(socket->state() == QLocalSocket::ConnectedState && (!m_peerCheck || m_peerAccepted));
}

void OrvIPCLocalRead::detachSocket()
{
    if (QLocalSocket *socket = m_socket) {
        disconnect(socket, &QLocalSocket::stateChanged, this, &OrvIPCLocalRead::onStateChanged);
        disconnect(socket, &QIODevice::readyRead, this, &OrvIPCLocalRead::onDataReceived);
        disconnect(socket, &QLocalSocket::errorOccurred, this, &OrvIPCLocalRead::error);
        disconnect(socket, &QLocalSocket::connected, this, &OrvIPCLocalRead::writePending);
    }
    // its state changes no longer reach us, so we cannot tell when writing is safe
    setConnected(false);
}

void OrvIPCLocalRead::closeSocket()
{
    QLocalSocket *socket = m_socket;
    if (!socket)
        return;
    // waiting on an unconnected socket only earns a warning from Qt
    if (socket->state() != QLocalSocket::UnconnectedState)
        socket->waitForDisconnected(30000);
    socket->deleteLater();
    m_socket = nullptr;
    setConnected(false);
}

void OrvIPCLocalRead::setPeerCheck(bool required)
{
    m_peerCheck = required;
}

void OrvIPCLocalRead::acceptPeer()
{
    m_peerAccepted = true;
    if (m_socket && m_socket->state() == QLocalSocket::ConnectedState)
        setConnected(true);
}

void OrvIPCLocalRead::send(const OrvIPCData &data)
{
    const qint64 size = OrvIPCFrame::frameSize(data.type, data.id, data.content);
    if (size > OrvIPCFrame::maxFrameSize) {
        // its length word could not say how long it is: never a corrupt frame
        qCWarning(lcOrvIPCChannel, "message of type %s not sent: its frame would take %lld bytes, more than %lld",
                  qPrintable(data.type), size, OrvIPCFrame::maxFrameSize);
        return;
    }
    // On the socket's thread, with nothing ahead of it, the message goes out at once,
    // framed from the caller's own copy: no hand-over to the sender and back. Nothing
    // else writes to the socket meanwhile, since only this thread does.
    if (QThread::currentThread() == thread() && socketWritable() && m_queue.claimDirect()) {
        const qint64 headSize = OrvIPCFrame::headSize(size, data.content);
        QByteArray head;
        char *p;
        if (headSize <= KeptBuffer) {
            if (m_writeBuffer.size() < headSize)
                m_writeBuffer.resize(int(headSize));
            p = m_writeBuffer.data();
        } else {
            head.resize(decltype(head.size())(headSize));
            p = head.data();
        }
        OrvIPCFrame::writeHead(p, size, data.type, data.id, data.content);
        m_socket->write(p, headSize);
        // a large content goes to the socket's buffer from the text itself, piece by piece
        if (headSize < size) {
            const char *text = reinterpret_cast<const char *>(data.content.utf16());
            for (qint64 left = size - headSize; left > 0;) {
                const qint64 piece = qMin<qint64>(left, WritePiece);
                m_socket->write(text, piece);
                text += piece;
                left -= piece;
            }
        }
        return;
    }
    m_queue.push(OrvIPCRunnable(data, size));   // copied before taking the queue's lock
    m_thread.start();
}

QString OrvIPCLocalRead::post(const OrvIPCData &data)
{
    return post(data, -1);
}

QString OrvIPCLocalRead::post(const OrvIPCData &data, int msecs)
{
    PendingPost pending;
    const QByteArray key = data.id;
    // registered before sending, so that no answer can arrive unmatched
    pending.shadowed = m_pending.value(key);
    m_pending.insert(key, &pending);

    send(data);

    // a socket that is not connected and not connecting will bring no answer
    if (m_socket && m_socket->state() == QLocalSocket::UnconnectedState)
        pending.done = true;

    QTimer timer;
    if (msecs >= 0 && !pending.done) {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);   // a coarse timer may end the wait 5% early
        connect(&timer, &QTimer::timeout, &pending.loop, [&pending] { pending.finish(); });
        timer.start(msecs);
    }
    if (!pending.done)
        pending.loop.exec(QEventLoop::AllEvents);

    if (pending.channelGone)
        return pending.reply;   // destroyed while we waited: touch nothing of it

    // posts nest, so ours is the innermost entry under this key
    if (pending.shadowed)
        m_pending.insert(key, pending.shadowed);
    else
        m_pending.remove(key);
    return pending.reply;
}

void OrvIPCLocalRead::setReceiver(Receiver receiver)
{
    m_receiver = std::move(receiver);
}

void OrvIPCLocalRead::abortPosts()
{
    finishPosts(false);
}

void OrvIPCLocalRead::finishPosts(bool channelGone)
{
    for (PendingPost *head : qAsConst(m_pending)) {
        for (PendingPost *p = head; p; p = p->shadowed) {
            if (channelGone)
                p->channelGone = true;
            if (!p->done)
                p->finish();
        }
    }
}

bool OrvIPCLocalRead::flush(int msecs)
{
    const QDeadlineTimer deadline(msecs);
    const quint64 target = handOver(deadline);

    // slots may run inside the wait and release the socket, so it is looked up anew
    for (;;) {
        QLocalSocket *socket = m_socket;
        if (!socket || !m_queue.isConnected() || socket->bytesToWrite() == 0 || deadline.hasExpired())
            break;
        // qualified: the client endpoint overrides it to come back here
        socket->QLocalSocket::waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())));
    }

    // a connection that ended has dropped what was queued: that is not "written"
    QLocalSocket *socket = m_socket;
    if (!socket || socket->bytesToWrite() > 0)
        return false;
    return m_queue.hasFramed(target);
}

quint64 OrvIPCLocalRead::handOver(const QDeadlineTimer &deadline)
{
    // let the sender frame everything sent so far (not what other threads send meanwhile)
    const quint64 target = m_queue.sendCount();
    m_queue.waitFramed(target, deadline);
    writePending();
    return target;
}

void OrvIPCLocalRead::setConnected(bool connected)
{
    m_queue.setConnected(connected);
    if (connected)
        writePending();   // frames held from before go out ahead of anything newer
}

bool OrvIPCLocalRead::socketWritable() const
{
    QLocalSocket *socket = m_socket;
    return socket && socket->isOpen() && socket->state() == QLocalSocket::ConnectedState
        && (!m_peerCheck || m_peerAccepted);
}

void OrvIPCLocalRead::writePending()
{
    QLocalSocket *socket = m_socket;
    QList<QByteArray> batches = m_queue.takeFrames();
    if (batches.isEmpty())
        return;
    if (!socket || !socket->isOpen()) {
        m_queue.returnFrames(std::move(batches));   // connected() brings us back
        return;
    }
    // each batch is one write; Qt keeps a large one as it is instead of copying it
    for (const QByteArray &frames : qAsConst(batches))
        socket->write(frames);
}

void OrvIPCLocalRead::onStateChanged(QLocalSocket::LocalSocketState socketState)
{
    switch (socketState) {
    case QLocalSocket::ConnectedState:
        if (!m_peerCheck || m_peerAccepted)
            setConnected(true);
        break;
    case QLocalSocket::ClosingState:
        // disconnectFromServer() or close(): Qt keeps the connection until what the
        // socket holds is written, so what is still queued goes into the socket now
        handOver(QDeadlineTimer(30000));
        break;
    case QLocalSocket::UnconnectedState:
        // whatever was meant for this connection and not yet written goes with it,
        // including a batch the sender is framing right now
        m_queue.dropAll();
        m_peerAccepted = false;   // a next connection is checked anew
        finishPosts(false);
        break;
    default:
        break;
    }
}

void OrvIPCLocalRead::onDataReceived()
{
    auto *device = qobject_cast<QIODevice *>(sender());
    if (!device || (m_peerCheck && !m_peerAccepted))
        return;   // nothing is read from a peer not yet accepted
    // decoding first, then delivery: no host code runs while the device is being read
    OrvIPCFrame::decode(device, m_readBuffer, m_inbox);
    if (m_readBuffer.size() > KeptBuffer)
        m_readBuffer = QByteArray();
    deliverInbox(device);
}

void OrvIPCLocalRead::deliverInbox(QIODevice *device)
{
    // a slot connected to received() may destroy us or the socket
    const QPointer<OrvIPCLocalRead> self(this);
    const QPointer<QIODevice> guard(device);
    while (!m_inbox.empty()) {
        // taken out before delivery: a nested delivery takes the next one
        OrvIPCData message(QByteArray(), nullptr);
        OrvIPCFrame::Fields &front = m_inbox.front();
        message.type = std::move(front.type);
        message.id = std::move(front.id);
        message.content = std::move(front.content);
        m_inbox.pop_front();
        deliver(message);
        if (self.isNull())
            return;
        if (guard.isNull()) {
            m_inbox.clear();   // what its device still held is gone with it
            return;
        }
    }
}

void OrvIPCLocalRead::deliver(const OrvIPCData &message)
{
    // an answer goes to the innermost post() still waiting under its id, and nowhere else
    if (!m_pending.isEmpty()) {
        for (PendingPost *p = m_pending.value(message.id); p; p = p->shadowed) {
            if (!p->done) {
                p->reply = message.content;
                p->finish();
                return;
            }
        }
    }
    if (m_receiver)
        m_receiver(message);
    else
        Q_EMIT received(message);
}
