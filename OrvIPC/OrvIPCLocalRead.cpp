// SPDX-License-Identifier: MIT
#include "OrvIPCLocalRead.h"

#include "OrvIPCFrame.h"
#include "OrvIPCLogging.h"
#include "OrvIPCReply_p.h"
#include "OrvIPCRunnable.h"
#include "OrvIPCTestHooks_p.h"
#include "OrvIPCWakeup.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimerEvent>
#include <QtCore/QTimer>

#include <algorithm>
#include <limits>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace {
// the read buffer keeps the largest frame seen up to this size, sparing the allocator a
// large block (and its page faults) for every message
constexpr int KeptBuffer = 4 << 20;
// the delivered message keeps the memory of an id or content up to this many bytes for
// the next one, sparing an allocation and a free per message
constexpr int KeptText = 64 << 10;
// this thread's passes of its event loop, and the dispatcher that counts them
thread_local quint64 t_passes = 0;
thread_local QPointer<QAbstractEventDispatcher> t_followed;
// the channels of this thread with work due at the end of the pass (held frames, a delivery)
thread_local std::vector<QPointer<OrvIPCLocalRead>> t_due;
}

#if defined(ORVIPC_TEST_HOOKS)
void (*OrvIPCTestHooks::foreignPostEnded)() = nullptr;
#endif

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
    followPasses();
}

OrvIPCLocalRead::~OrvIPCLocalRead()
{
    if (m_goneFlag)
        *m_goneFlag = true;   // destroyed from a slot of ours: its delivery touches nothing more
    m_goneFlag = nullptr;
    // Every reply still waiting ends before the endpoint's children (its replies) go;
    // those of other threads outlive us, told by a queued call.
    const QVector<OrvIPCPostTable::Ending> own = m_posts.endRequests(0, true);
    for (const OrvIPCPostTable::Ending &ending : own) {
        OrvIPCReply *const object = ending.reply.data();
        if (!object)
            continue;   // deleted by the finished() slot of another
        OrvIPCReplyPrivate *reply = OrvIPCReplyPrivate::get(object);
        if (OrvIPCPostTable::endRequest(*m_posts.lock(), reply->entry, ending.outcome, false))
            reply->publish();
    }
    m_posts.close();
    m_queue.stop();
    m_thread.wait();
    // the sender has ended, so nothing wakes it any more
    if (m_wakeup->parent() != this)
        delete m_wakeup;
}

void OrvIPCLocalRead::setSocket(QLocalSocket *socket)
{
    m_writer.dropMarks();
    m_readState.reset();
    m_readingLarge = false;
    m_socket = socket;
    if (!socket) {
        setConnected(false);
        return;
    }
    m_refusing = false;   // a new connection starts with a clean slate
    qRegisterMetaType<QLocalSocket::LocalSocketError>("QLocalSocket::LocalSocketError");
    connect(socket, &QLocalSocket::stateChanged, this, &OrvIPCLocalRead::onStateChanged);
    connect(socket, &QIODevice::readyRead, this, &OrvIPCLocalRead::onDataReceived);
    connect(socket, &QLocalSocket::errorOccurred, this, &OrvIPCLocalRead::error);
    // the device is open only once connected() is emitted: frames held until then go out
    connect(socket, &QLocalSocket::connected, this, &OrvIPCLocalRead::writePending);
    if (m_maxFrameSize > 0)
        applyReadBufferSize();
    connect(socket, &QIODevice::bytesWritten, this, &OrvIPCLocalRead::onBytesWritten);
    // an accepted socket is connected before it is attached and reports no state change
    setConnected(socket->state() == QLocalSocket::ConnectedState && peerCleared());
    noteSocketState();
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
    m_writer.dropMarks();
    // its state changes no longer reach us, so we cannot tell when writing is safe
    setConnected(false);
    noteSocketState();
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
    noteSocketState();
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
    if (m_home.load(std::memory_order_relaxed) == QThread::currentThread() && socketWritable()
        && m_queue.claimDirect()) {
        switch (m_writer.writeNow(m_socket, data, size, m_bypassPass != t_passes)) {
        case OrvIPCWriter::Written::Past:
            m_bypassPass = t_passes;
            break;
        case OrvIPCWriter::Written::Held:
            scheduleDue();   // out together at the end of this pass
            break;
        case OrvIPCWriter::Written::InSocket:
            break;
        }
        noteSentPast();
        return;
    }
    m_queue.push(OrvIPCRunnable(data, size));   // copied before taking the queue's lock
    m_thread.start();
}

QString OrvIPCLocalRead::post(const OrvIPCData &data)
{
    return post(data, -1);
}

QString OrvIPCLocalRead::post(const OrvIPCData &data, int msecs, bool *answered)
{
    // An endpoint moved here whose wake-up has not run yet: take up this thread now, or
    // the wait below would block the very thread that has to read the answer.
    if (!thread() && m_wakeup->thread() == QThread::currentThread())
        onWoken();
    if (OrvIPCFrame::frameSize(data.type, data.id, data.content) > OrvIPCFrame::maxFrameSize) {
        send(data);   // refused there, with its warning: nothing goes out, no answer can come
        if (answered)
            *answered = false;
        return QString();
    }
    OrvIPCPostTable::Post post;
    post.key = data.id;
    const bool ownThread = QThread::currentThread() == thread();
    // not on another thread, which has no event loop of ours
    const std::unique_ptr<QEventLoop> loop(ownThread ? new QEventLoop : nullptr);
    post.loop = loop.get();
    // inside a received() slot nothing is delivered until the slot returns, so there the
    // answer cannot wait for its turn
    post.inOrder = ownThread && !m_inbox.isDelivering();
    m_posts.add(&post);   // before sending, so that no answer can arrive unmatched

    send(data);

    if (ownThread) {
        // no connection and none coming: nothing can answer, unless the end of the last
        // one is still to be delivered, which this post then waits for
        if (m_socket && m_socket->state() == QLocalSocket::UnconnectedState
            && !(post.inOrder && m_inbox.endPending()))
            m_posts.expire(post);
        QTimer timer;
        if (!m_posts.isDone(post)) {
            if (msecs >= 0) {
                timer.setSingleShot(true);
                timer.setTimerType(Qt::PreciseTimer);   // a coarse timer may end the wait 5% early
                connect(&timer, &QTimer::timeout, loop.get(), [this, &post] {
                    if (!post.channelGone)   // else destroyed in this wait, its table with it
                        m_posts.expire(post);
                });
                timer.start(msecs);
            }
            loop->exec(QEventLoop::AllEvents);
        }
        // the channel's own thread destroyed it while we waited: touch nothing of it
        if (post.channelGone) {
            if (answered)
                *answered = post.answered;
            return post.reply;
        }
    } else {
        m_posts.waitForeign(post, msecs);
#if defined(ORVIPC_TEST_HOOKS)
        if (OrvIPCTestHooks::foreignPostEnded)
            OrvIPCTestHooks::foreignPostEnded();
#endif
    }
    m_posts.remove(&post);
    if (answered)
        *answered = post.answered;
    return std::move(post.reply);
}

OrvIPCReply *OrvIPCLocalRead::request(const OrvIPCData &data, int msecs, QObject *endpoint)
{
    // as in post(): an endpoint moved here takes up this thread first
    if (!thread() && m_wakeup->thread() == QThread::currentThread())
        onWoken();
    const bool ownThread = QThread::currentThread() == thread();
    OrvIPCReply *reply = OrvIPCReplyPrivate::create(ownThread ? endpoint : nullptr);
    OrvIPCReplyPrivate *d = OrvIPCReplyPrivate::get(reply);
    d->id = QString::fromLatin1(data.id);
    if (OrvIPCFrame::frameSize(data.type, data.id, data.content) > OrvIPCFrame::maxFrameSize) {
        send(data);   // refused there, with its warning
        d->entry.outcome = OrvIPCReply::Refused;
        d->publishLater();   // not from here: the caller connects to finished() first
        return reply;
    }
    d->entry.key = data.id;
    // request() never waits, so even inside a received() slot the answer can take its
    // turn: the slot returns and delivery goes on
    d->entry.inOrder = ownThread;
    d->entry.request = d;
    d->table = m_posts.lock();
    if (m_posts.addRequest(&d->entry)) {   // before sending: no answer arrives unmatched
        if (msecs >= 0)
            d->timerId = reply->startTimer(msecs, Qt::PreciseTimer);   // a coarse timer may fire 5% early
    } else {
        d->publishLater();
    }
    send(data);
    return reply;
}

void OrvIPCLocalRead::setReceiver(Receiver receiver)
{
    m_receiver = std::move(receiver);
}

void OrvIPCLocalRead::setDrainListener(std::function<bool()> listening)
{
    m_drainListening = std::move(listening);
}

void OrvIPCLocalRead::setBytesWrittenListener(std::function<bool()> listening)
{
    m_bytesWrittenListening = std::move(listening);
}

void OrvIPCLocalRead::setEndHandler(std::function<void()> handler)
{
    m_endHandler = std::move(handler);
}

void OrvIPCLocalRead::queueEnd()
{
    noteSocketState();
    m_posts.finish(OrvIPCPostTable::Which::Immediate);
    QLocalSocket *socket = m_socket;
    m_posts.noteEndQueued(socket && socket->state() == QLocalSocket::UnconnectedState);
    m_inbox.pushEnd();
    m_inbox.schedule(*this);
}

void OrvIPCLocalRead::deliverPending()
{
    m_inbox.deliver(*this);
}

void OrvIPCLocalRead::abortPosts()
{
    noteSocketState();
    m_posts.finish(OrvIPCPostTable::Which::All);
}

void OrvIPCLocalRead::noteSocketState()
{
    QLocalSocket *socket = m_socket;
    m_posts.setSocketDead(socket && socket->state() == QLocalSocket::UnconnectedState);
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
    const bool written = framed && handed && socket && socket->bytesToWrite() == 0
        && m_writer.unfedBytes() == 0 && m_queue.hasFramed(target);
    // Qt emits bytesWritten() inside its waits: so do we, for what went past it. Last, as
    // its slot may destroy the endpoint.
    reportSentPast();
    return written;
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
    // and so does what waits behind a large content: Qt writes out its buffer, and only
    // its buffer, before it closes
    m_writer.feedAll(m_socket);
    return target;
}

void OrvIPCLocalRead::setConnected(bool connected)
{
    m_queue.setConnected(connected);
    if (!connected)
        return;
    if (m_socket)
        OrvIPCWriter::enlargeSocketBuffers(m_socket);
    writePending();   // frames held from before go out ahead of anything newer
}

bool OrvIPCLocalRead::socketWritable() const
{
    QLocalSocket *socket = m_socket;
    return socket && socket->isOpen() && socket->state() == QLocalSocket::ConnectedState
        && peerCleared();
}

bool OrvIPCLocalRead::writePending()
{
    const bool written = m_writer.writeFramed(m_socket);
    noteSentPast();
    return written;
}

void OrvIPCLocalRead::onWoken()
{
    // the first wake-up after the endpoint moved: take its thread
    if (!thread())
        moveToThread(QThread::currentThread());
    if (thread() == QThread::currentThread()) {
        m_home.store(thread(), std::memory_order_release);
        followPasses();
    }
    writePending();
    // what a slot on the old thread left undelivered when it moved us
    m_inbox.schedule(*this);
    if (thread() == QThread::currentThread() && m_endedRequestsLeft.exchange(false, std::memory_order_acquire)) {
        QMetaObject::invokeMethod(this, [this] { finishEndedRequests(); }, Qt::QueuedConnection);
    }
}

void OrvIPCLocalRead::onMoving()
{
    // The endpoint is about to move, and nothing says where to. We let go of our thread
    // (what is posted or queued to us waits) and wake ourselves: the wake-up moves with
    // the endpoint, so onWoken() runs on the new thread and pulls us there. Meanwhile
    // send() only queues. An object with no thread may be pulled; one with a live
    // thread only pushed, and that must happen on its own thread, as here.
    m_home.store(nullptr, std::memory_order_relaxed);
    if (thread() == QThread::currentThread()) {
        // what is due here is due on the new thread: onWoken() writes what is held and
        // schedules the delivery there
        m_dueTimer.stop();
        m_inbox.unschedule();
        if (std::exchange(m_dueThisPass, false)) {
            t_due.erase(std::remove(t_due.begin(), t_due.end(), QPointer<OrvIPCLocalRead>(this)),
                        t_due.end());
        }
        moveToThread(nullptr);
    }
    m_wakeup->wake();
}

void OrvIPCLocalRead::onBytesWritten()
{
    updateHanded();
}

void OrvIPCLocalRead::updateHanded()
{
    if (!m_writer.updateHanded(m_socket) || m_drainScheduled || m_queue.queuedMessages() != 0
        || (m_drainListening && !m_drainListening()))
        return;
    // never from inside send(), flush() or Qt's own waits: a slot may send or wait again
    m_drainScheduled = true;
    QMetaObject::invokeMethod(this, [this] {
        m_drainScheduled = false;
        if (m_queue.queuedMessages() == 0)
            Q_EMIT drained();
    }, Qt::QueuedConnection);
}

void OrvIPCLocalRead::noteSentPast()
{
    const qint64 bytes = m_writer.takeSentPast();
    if (bytes == 0)
        return;
    updateHanded();
    if (m_bytesWrittenListening && !m_bytesWrittenListening())
        return;
    // a count belongs to one socket: what went out on an earlier one (whose connection
    // has ended) is still reported there
    if (m_unreportedSocket != m_socket && m_unreported > 0) {
        const QPointer<QLocalSocket> earlier = m_unreportedSocket;
        const qint64 earlierBytes = std::exchange(m_unreported, 0);
        QMetaObject::invokeMethod(this, [earlier, earlierBytes] {
            if (earlier)
                Q_EMIT earlier->bytesWritten(earlierBytes);
        }, Qt::QueuedConnection);
    }
    m_unreportedSocket = m_socket;
    m_unreported += bytes;
    if (m_reportScheduled)
        return;
    // from the event loop, as Qt does: never inside send(), whose caller may not expect a slot
    m_reportScheduled = true;
    QMetaObject::invokeMethod(this, [this] {
        m_reportScheduled = false;
        reportSentPast();
    }, Qt::QueuedConnection);
}

void OrvIPCLocalRead::followPasses()
{
    // once per dispatcher, for every channel of the thread: a count that only its own
    // thread touches, and no connection to undo when a channel moves or goes
    QAbstractEventDispatcher *const dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || dispatcher == t_followed)
        return;
    t_followed = dispatcher;
    connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, [] {
        ++t_passes;
        if (!t_due.empty())
            runDueOfThisThread();
    }, Qt::DirectConnection);
}

void OrvIPCLocalRead::reportSentPast()
{
    const qint64 bytes = std::exchange(m_unreported, 0);
    QLocalSocket *const socket = m_unreportedSocket;
    if (bytes > 0 && socket)
        Q_EMIT socket->bytesWritten(bytes);
}

void OrvIPCLocalRead::onStateChanged(QLocalSocket::LocalSocketState socketState)
{
    noteSocketState();
    switch (socketState) {
    case QLocalSocket::ConnectedState:
        if (peerCleared())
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
        m_writer.dropMarks();
        // the posts that wait in order end where the endpoint marks the end; with no
        // endpoint to mark it, now
        m_posts.finish(m_endHandler ? OrvIPCPostTable::Which::Immediate : OrvIPCPostTable::Which::All);
        break;
    default:
        break;
    }
}

void OrvIPCLocalRead::onDataReceived()
{
    auto *device = qobject_cast<QIODevice *>(sender());
    if (!device || !peerCleared() || m_refusing)
        return;   // nothing is read from a peer not yet accepted, or being refused
    // Decoding only: host code runs from the event loop's delivery, never inside the
    // socket's readyRead (Qt would not emit it again meanwhile, and the socket must
    // survive it). While no post() waits for an answer, payloads are decoded at that
    // delivery, right before the host sees them: each field then takes the memory the
    // one before just gave back.
    const OrvIPCFrame::Verdict verdict = OrvIPCFrame::decode(device, m_readState, m_decoded,
                                                             m_maxFrameSize, !m_posts.isWaiting());
    if (m_readState.scratch.size() > KeptBuffer)
        m_readState.scratch = QByteArray();
    if ((m_readState.partialBytes > 0) != m_readingLarge) {
        m_readingLarge = !m_readingLarge;
        applyReadBufferSize();
    }
    // (a post() from another thread may have begun meanwhile: its answer is looked for now)
    const bool waiting = m_posts.isWaiting();
    for (OrvIPCFrame::Fields &fields : m_decoded) {
        if (fields.isRaw()) {
            if (!waiting) {
                m_inbox.push(std::move(fields));
                continue;
            }
            fields.takeRaw();
        }
        // a post() that cannot wait for its turn, or whose turn it is, gets its answer now
        if (!m_posts.answerNow(fields.id, fields.content, m_inbox.isEmpty()))
            m_inbox.push(std::move(fields));
    }
    m_decoded.clear();
    m_inbox.schedule(*this);
    if (verdict == OrvIPCFrame::Verdict::Ok)
        return;
    // The frames before the bad one are delivered first, then the connection goes: the
    // refusal is queued behind their delivery, outside the socket's readyRead.
    m_refusing = true;
    queueRefusal(device, verdict);
}

void OrvIPCLocalRead::queueRefusal(const QPointer<QIODevice> &device, OrvIPCFrame::Verdict verdict)
{
    QMetaObject::invokeMethod(this, [this, device, verdict] {
        // the frames before the bad one first, whichever way their delivery was to come
        const QPointer<OrvIPCLocalRead> self(this);
        if (m_dueTimer.isActive() && !m_inbox.isDelivering())
            runDue();
        if (!self || !device)
            return;
        if (thread() != QThread::currentThread() || m_dueTimer.isActive())
            queueRefusal(device, verdict);   // moved by a slot, or the rest waits for a post()
        else
            refuse(device, verdict);
    }, Qt::QueuedConnection);
}

void OrvIPCLocalRead::refuse(QIODevice *device, OrvIPCFrame::Verdict verdict)
{
    const QLocalSocket::LocalSocketError code = verdict == OrvIPCFrame::Verdict::TooLarge
        ? QLocalSocket::DatagramTooLargeError
        : QLocalSocket::UnknownSocketError;
    qCDebug(lcOrvIPCChannel) << "closing a connection:" << code << "under a frame limit of"
                             << m_maxFrameSize << "bytes";
    const QPointer<OrvIPCLocalRead> self(this);
    const QPointer<QIODevice> guard(device);
    Q_EMIT error(code);
    if (self)
        Q_EMIT refused(code);
    if (!guard)
        return;
    if (auto *socket = qobject_cast<QLocalSocket *>(device))
        socket->abort();   // disconnected() follows, and with it crashed()
    else
        device->close();
}

void OrvIPCLocalRead::setMaxFrameSize(qint64 bytes)
{
    bytes = qMax<qint64>(bytes, 0);
    if (bytes == m_maxFrameSize)
        return;
    m_maxFrameSize = bytes;
    applyReadBufferSize();
}

void OrvIPCLocalRead::applyReadBufferSize()
{
    if (!m_socket)
        return;
    // Room for one whole frame of the limit, its length word and a little more, so that
    // small frames still come in large reads: Qt stops reading from the system while
    // the buffer is full and goes on once a frame has been taken. No limit: Qt's own
    // unbounded buffer, as before.
    constexpr qint64 Headroom = 64 * 1024;
    const qint64 lengthWords = qMin<qint64>(m_maxFrameSize, std::numeric_limits<qint32>::max());
    // While a large content comes in, everything buffered is taken at every readyRead,
    // so a bound costs no waiting; and Qt keeps the blocks of a bounded buffer for the
    // next read instead of taking fresh ones (whose pages fault in) every time.
    constexpr qint64 LargeContentBuffer = 1 << 20;
    const qint64 bound = m_maxFrameSize > 0 ? 4 + lengthWords + Headroom : 0;
    if (m_readingLarge)
        m_socket->setReadBufferSize(bound > 0 ? qMin(bound, LargeContentBuffer) : LargeContentBuffer);
    else
        m_socket->setReadBufferSize(bound);
}

void OrvIPCLocalRead::scheduleDelivery()
{
    // moving, called from elsewhere, or no event dispatcher: a queued call finds our thread
    if (thread() != QThread::currentThread() || !scheduleDue())
        QMetaObject::invokeMethod(this, [this] { m_inbox.deliver(*this); }, Qt::QueuedConnection);
}

bool OrvIPCLocalRead::scheduleDue()
{
    // No wake-up of our own (a posted call writes to the loop's wake-up descriptor and
    // reads it back, on each side of every round trip): a zero timer, which Qt's own
    // dispatcher runs in the very pass that read the socket, and the end of the pass,
    // where the GLib dispatcher says it is awake again. Whichever comes first runs it,
    // from the event loop and outside the socket's signal, ahead of what that pass
    // posted; the timer alone where nothing says so (a native GLib loop).
    if (m_dueThisPass && m_dueTimer.isActive())
        return true;   // both are set already (a burst holds frame after frame)
    QAbstractEventDispatcher *const dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return false;   // no event loop: held frames wait for the next wait or write, as Qt's buffer would
    if (!m_dueTimer.isActive())
        m_dueTimer.start(0, this);
    if (!m_dueThisPass && dispatcher == t_followed) {
        m_dueThisPass = true;
        t_due.emplace_back(this);
    }
    return true;
}

void OrvIPCLocalRead::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_dueTimer.timerId())
        runDue();
    else
        QObject::timerEvent(event);
}

void OrvIPCLocalRead::runDue()
{
    m_dueTimer.stop();
    writeHeld();
    if (m_inbox.isEmpty())
        return;
    const QPointer<OrvIPCLocalRead> self(this);
    m_inbox.deliver(*this);   // may destroy or move us
    // what the slots sent goes out now too, not a pass later
    if (self && thread() == QThread::currentThread())
        writeHeld();
}

void OrvIPCLocalRead::writeHeld()
{
    if (!m_writer.holdsFrames())
        return;
    if (m_socket && m_socket->isOpen())
        m_writer.writeHeld(m_socket);
    noteSentPast();
}

void OrvIPCLocalRead::runDueOfThisThread()
{
    // taken out first: a slot's nested loop ends passes of its own
    std::vector<QPointer<OrvIPCLocalRead>> due;
    due.swap(t_due);
    for (const QPointer<OrvIPCLocalRead> &guard : due) {
        // gone, moved away, or delivered by its timer already
        OrvIPCLocalRead *const channel = guard.data();
        if (!channel || channel->thread() != QThread::currentThread())
            continue;
        channel->m_dueThisPass = false;
        if (channel->m_dueTimer.isActive())
            channel->runDue();
    }
    // the list's memory serves the next pass
    if (t_due.empty()) {
        due.clear();
        t_due.swap(due);
    }
}

void OrvIPCLocalRead::handOverDelivery()
{
    // our wake-up lives on the new thread: its onWoken() delivers the rest there
    m_wakeup->wake();
}

OrvIPCInbox::Sink::After OrvIPCLocalRead::afterSlot() const
{
    // a slot that moved the endpoint: the old thread delivers nothing more
    if (m_home.load(std::memory_order_acquire) != QThread::currentThread())
        return After::Moved;
    return After::Next;
}

OrvIPCInbox::Sink::After OrvIPCLocalRead::deliverMessage(OrvIPCInbox::Entry &entry)
{
    if (entry.fields.isRaw()) {
        if (m_message) {   // decoded into the memory of the message before, if it is still ours
            entry.fields.type.swap(m_message->type);
            entry.fields.id.swap(m_message->id);
            entry.fields.content.swap(m_message->content);
        }
        entry.fields.takeRaw();
    }
    // the answer of a post() waiting in order, or of one that began after it was decoded
    const OrvIPCPostTable::Taken taken = m_posts.answer(entry.fields.id, entry.fields.content);
    if (taken.reply)
        return tell(taken.reply);
    if (taken.taken)
        return taken.loopPost ? After::Pause : After::Next;
    if (!m_message) {
        m_message = std::make_shared<OrvIPCData>(QByteArray(), nullptr);
        m_message->moveToThread(nullptr);   // the endpoint may move; the message follows no thread
    }
    const std::shared_ptr<OrvIPCData> message = m_message;
    message->type = std::move(entry.fields.type);
    message->id = std::move(entry.fields.id);
    message->content = std::move(entry.fields.content);
    bool gone = false;
    m_goneFlag = &gone;
    if (m_receiver)
        m_receiver(*message);
    else
        Q_EMIT received(*message);
    // Between deliveries it keeps a small text the host did not keep, for the next
    // message to be decoded into; a large one's memory is free for the next.
    if (!message->id.isDetached() || message->id.capacity() > KeptText)
        message->id = QByteArray();
    if (!message->content.isDetached() || message->content.capacity() > KeptText / 2)
        message->content = QString();
    if (gone)
        return After::Gone;   // not even a call on this
    m_goneFlag = nullptr;
    return afterSlot();
}

OrvIPCInbox::Sink::After OrvIPCLocalRead::deliverEnd()
{
    m_endsDelivered = m_posts.noteEndDelivered() + 1;
    bool gone = false;
    if (m_endHandler) {
        m_goneFlag = &gone;
        const std::function<void()> handler = m_endHandler;   // outlives us if need be
        handler();
        if (gone)
            return After::Gone;   // not even a call on this
        m_goneFlag = nullptr;
    }
    const After after = afterSlot();
    if (after != After::Next) {
        if (after == After::Moved)
            m_endedRequestsLeft.store(true, std::memory_order_release);   // the inbox wakes the new thread next
        return after;
    }
    // a post() that waited in order for an answer returns after crashed(), and the
    // replies of that connection finish after it
    m_posts.finish(OrvIPCPostTable::Which::InOrder);
    const After told = finishEndedRequests();
    return told == After::Next ? After::Pause : told;
}

OrvIPCInbox::Sink::After OrvIPCLocalRead::tell(OrvIPCReplyPrivate *reply)
{
    bool gone = false;
    m_goneFlag = &gone;
    reply->publish();
    if (gone)
        return After::Gone;   // not even a call on this
    m_goneFlag = nullptr;
    return afterSlot();
}

OrvIPCInbox::Sink::After OrvIPCLocalRead::finishEndedRequests()
{
    if (m_endsDelivered == 0)
        return After::Next;
    const QVector<OrvIPCPostTable::Ending> own = m_posts.endRequests(m_endsDelivered - 1, false);
    for (const OrvIPCPostTable::Ending &ending : own) {
        OrvIPCReply *const object = ending.reply.data();
        if (!object)
            continue;   // deleted by the finished() slot of another
        OrvIPCReplyPrivate *reply = OrvIPCReplyPrivate::get(object);
        if (!OrvIPCPostTable::endRequest(*m_posts.lock(), reply->entry, ending.outcome, false))
            continue;   // aborted meanwhile
        const After after = tell(reply);
        if (after == After::Moved) {
            // the rest on the new thread
            m_endedRequestsLeft.store(true, std::memory_order_release);
            m_wakeup->wake();
        }
        if (after != After::Next)
            return after;
    }
    return After::Next;
}
