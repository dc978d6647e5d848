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

OrvIPCLocalRead::OrvIPCLocalRead(QLocalSocket *socket, QObject *endpoint)
    : QObject(nullptr)
    , m_wakeup(new OrvIPCWakeup(endpoint ? endpoint : this))
    , m_thread(m_queue, *m_wakeup)
{
    m_home.store(QThread::currentThread(), std::memory_order_relaxed);
    // direct: the wake-up runs on the endpoint's thread, also while we have none (a move)
    connect(m_wakeup, &OrvIPCWakeup::woken, this, &OrvIPCLocalRead::onWoken, Qt::DirectConnection);
    // (a channel of its own, moved as a whole, needs none of this)
    if (endpoint)
        connect(m_wakeup, &OrvIPCWakeup::moving, this, &OrvIPCLocalRead::onMoving, Qt::DirectConnection);
    qRegisterMetaType<QLocalSocket::LocalSocketState>("QLocalSocket::LocalSocketState");
    setSocket(socket);
}

OrvIPCLocalRead::~OrvIPCLocalRead()
{
    finishPosts(true);
    m_queue.stop();
    m_thread.wait();
    // the sender has ended, so nothing wakes it any more
    if (m_wakeup->parent() != this)
        delete m_wakeup;
}

void OrvIPCLocalRead::setSocket(QLocalSocket *socket)
{
    dropMarks();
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
    connect(socket, &QIODevice::bytesWritten, this, &OrvIPCLocalRead::onBytesWritten);
    // an accepted socket is connected before it is attached and reports no state change
    setConnected(socket->state() == QLocalSocket::ConnectedState);
}

void OrvIPCLocalRead::detachSocket()
{
    if (QLocalSocket *socket = m_socket) {
        disconnect(socket, &QLocalSocket::stateChanged, this, &OrvIPCLocalRead::onStateChanged);
        disconnect(socket, &QIODevice::readyRead, this, &OrvIPCLocalRead::onDataReceived);
        disconnect(socket, &QLocalSocket::errorOccurred, this, &OrvIPCLocalRead::error);
        disconnect(socket, &QLocalSocket::connected, this, &OrvIPCLocalRead::writePending);
        disconnect(socket, &QIODevice::bytesWritten, this, &OrvIPCLocalRead::onBytesWritten);
    }
    dropMarks();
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
    if (m_home.load(std::memory_order_relaxed) == QThread::currentThread() && socketWritable()
        && m_queue.claimDirect()) {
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
        // a large content goes to the socket's buffer from the text itself
        if (headSize < size)
            m_socket->write(reinterpret_cast<const char *>(data.content.utf16()), size - headSize);
        noteWritten(size, 1);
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
    const QDeadlineTimer deadline = msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs);
    // everything sent so far (not what other threads send meanwhile): framed, then in
    // the socket, then passed to the system
    const quint64 target = m_queue.sendCount();
    const bool framed = m_queue.waitFramed(target, deadline);
    // framed frames are in the outbox by now: all of them go into the socket
    const bool handed = writePending();

    // slots may run inside the wait and release the socket, so it is looked up anew
    for (;;) {
        QLocalSocket *socket = m_socket;
        if (!socket || !m_queue.isConnected() || socket->bytesToWrite() == 0 || deadline.hasExpired())
            break;
        // qualified: the client endpoint overrides it to come back here
        socket->QLocalSocket::waitForBytesWritten(deadline.isForever() ? -1
                                                  : int(qMax<qint64>(1, deadline.remainingTime())));
    }
    updateHanded();

    // a connection that ended has dropped what was queued: that is not "written"
    QLocalSocket *socket = m_socket;
    if (!framed || !handed || !socket || socket->bytesToWrite() > 0)
        return false;
    return m_queue.hasFramed(target);
}

qint64 OrvIPCLocalRead::queuedMessages() const
{
    return qint64(m_queue.queuedMessages());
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
    return socket && socket->isOpen() && socket->state() == QLocalSocket::ConnectedState;
}

bool OrvIPCLocalRead::writePending()
{
    QLocalSocket *socket = m_socket;
    QList<quint64> messages;
    QList<QByteArray> batches = m_queue.takeFrames(&messages);
    if (batches.isEmpty())
        return true;
    if (!socket || !socket->isOpen()) {
        m_queue.returnFrames(std::move(batches), std::move(messages));   // connected() brings us back
        return false;
    }
    // each batch is one write; Qt keeps a large one as it is instead of copying it
    for (int i = 0; i < batches.size(); ++i) {
        const QByteArray &frames = batches.at(i);
        socket->write(frames);
        noteWritten(frames.size(), messages.value(i));
    }
    return true;
}

void OrvIPCLocalRead::onWoken()
{
    // the first wake-up after the endpoint moved: take its thread
    if (!thread())
        moveToThread(QThread::currentThread());
    if (thread() == QThread::currentThread())
        m_home.store(thread(), std::memory_order_relaxed);
    writePending();
}

void OrvIPCLocalRead::onMoving()
{
    // The endpoint is about to move, and nothing says where to. We let go of our thread
    // (what is posted or queued to us waits) and wake ourselves: the wake-up moves with
    // the endpoint, so onWoken() runs on the new thread and pulls us there. Meanwhile
    // send() only queues. An object with no thread may be pulled; one with a live
    // thread only pushed, and that must happen on its own thread, as here.
    m_home.store(nullptr, std::memory_order_relaxed);
    if (thread() == QThread::currentThread())
        moveToThread(nullptr);
    m_wakeup->wake();
}

void OrvIPCLocalRead::onBytesWritten()
{
    updateHanded();
}

void OrvIPCLocalRead::noteWritten(qint64 bytes, quint64 messages)
{
    m_bytesIn += bytes;
    m_marks.push_back(WriteMark{m_bytesIn, messages});
}

void OrvIPCLocalRead::updateHanded()
{
    QLocalSocket *socket = m_socket;
    if (!socket || m_marks.empty())
        return;
    const qint64 out = m_bytesIn - socket->bytesToWrite();
    quint64 handed = 0;
    while (!m_marks.empty() && m_marks.front().end <= out) {
        handed += m_marks.front().messages;
        m_marks.pop_front();
    }
    if (handed == 0)
        return;
    m_queue.addHanded(handed);
    if (m_drainScheduled || m_queue.queuedMessages() != 0)
        return;
    // never from inside send(), flush() or Qt's own waits: a slot may send or wait again
    m_drainScheduled = true;
    QMetaObject::invokeMethod(this, [this] {
        m_drainScheduled = false;
        if (m_queue.queuedMessages() == 0)
            Q_EMIT drained();
    }, Qt::QueuedConnection);
}

void OrvIPCLocalRead::dropMarks()
{
    quint64 gone = 0;
    for (const WriteMark &mark : m_marks)
        gone += mark.messages;
    m_marks.clear();
    m_bytesIn = 0;
    if (gone)
        m_queue.addHanded(gone);
}

void OrvIPCLocalRead::onStateChanged(QLocalSocket::LocalSocketState socketState)
{
    switch (socketState) {
    case QLocalSocket::ConnectedState:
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
        dropMarks();
        finishPosts(false);
        break;
    default:
        break;
    }
}

void OrvIPCLocalRead::onDataReceived()
{
    auto *device = qobject_cast<QIODevice *>(sender());
    if (!device)
        return;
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
