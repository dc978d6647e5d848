// SPDX-License-Identifier: MIT
#include "OrvIPCLocalRead.h"

#include "OrvIPCFrame.h"
#include "OrvIPCRunnable.h"
#include "OrvIPCThread.h"
#include "OrvIPCWakeup.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <chrono>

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
{
    m_wakeup = new OrvIPCWakeup(this);
    connect(m_wakeup, &OrvIPCWakeup::woken, this, &OrvIPCLocalRead::writePending);
    setSocket(socket);
    m_thread = new OrvIPCThread(this);
}

OrvIPCLocalRead::~OrvIPCLocalRead()
{
    finishPosts(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread->wait();
    qDeleteAll(m_queue);
    m_queue.clear();
    delete m_thread;
    m_thread = nullptr;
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
    // an accepted socket is connected before it is attached and reports no state change
    setConnected(socket->state() == QLocalSocket::ConnectedState && (!m_peerCheck || m_peerAccepted));
}

void OrvIPCLocalRead::detachSocket()
{
    if (QLocalSocket *socket = m_socket) {
        disconnect(socket, &QLocalSocket::stateChanged, this, &OrvIPCLocalRead::onStateChanged);
        disconnect(socket, &QIODevice::readyRead, this, &OrvIPCLocalRead::onDataReceived);
        disconnect(socket, &QLocalSocket::errorOccurred, this, &OrvIPCLocalRead::error);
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
    auto *job = new OrvIPCRunnable(data);   // copied before taking the lock
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.append(job);
        m_sendCount.fetch_add(1, std::memory_order_relaxed);
        m_thread->start();
        if (m_senderWaiting && m_connected) {
            m_senderWaiting = false;   // one wake-up is enough until it sleeps again
            wake = true;
        }
    }
    if (wake)
        m_wake.notify_one();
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
        if (!socket || !m_connected || socket->bytesToWrite() == 0 || deadline.hasExpired())
            break;
        // qualified: the client endpoint overrides it to come back here
        socket->QLocalSocket::waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime())));
    }

    // a connection that ended has dropped what was queued: that is not "written"
    QLocalSocket *socket = m_socket;
    if (!socket || socket->bytesToWrite() > 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected && m_handedOver >= target;
}

quint64 OrvIPCLocalRead::handOver(const QDeadlineTimer &deadline)
{
    quint64 target;
    {
        // let the sender frame everything sent so far (not what other threads send meanwhile)
        std::unique_lock<std::mutex> lock(m_mutex);
        target = m_sendCount.load(std::memory_order_relaxed);
        m_idle.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(0, deadline.remainingTime())),
                        [this, target] { return !m_connected || m_handedOver >= target; });
    }
    writePending();
    return target;
}

void OrvIPCLocalRead::setConnected(bool connected)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = connected;
        if (connected && m_senderWaiting && !m_queue.isEmpty()) {
            m_senderWaiting = false;
            wake = true;
        }
    }
    if (!connected)
        return;
    writePending();   // frames held from before go out ahead of anything newer
    if (wake)
        m_wake.notify_one();
}

void OrvIPCLocalRead::writePending()
{
    QList<QByteArray> batches;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeScheduled = false;
        if (!m_connected || m_outbox.isEmpty())
            return;
        batches.swap(m_outbox);
    }
    // each batch is one write; Qt keeps a large one as it is instead of copying it
    if (QLocalSocket *socket = m_socket) {
        for (const QByteArray &frames : qAsConst(batches))
            socket->write(frames);
    }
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
    case QLocalSocket::UnconnectedState: {
        // whatever was meant for this connection and not yet written goes with it,
        // including a batch the sender is framing right now (see m_generation)
        QList<OrvIPCRunnable *> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = false;
            dropped.swap(m_queue);
            m_handedOver += quint64(dropped.size());
            m_outbox.clear();
            ++m_generation;
        }
        m_peerAccepted = false;   // a next connection is checked anew
        qDeleteAll(dropped);
        finishPosts(false);
        break;
    }
    default:
        break;
    }
}

void OrvIPCLocalRead::onDataReceived()
{
    auto *device = qobject_cast<QIODevice *>(sender());
    if (!device || (m_peerCheck && !m_peerAccepted))
        return;   // nothing is delivered from a peer not yet accepted
    // a slot connected to received() may destroy us or the socket
    const QPointer<OrvIPCLocalRead> self(this);
    const QPointer<QIODevice> guard(device);
    OrvIPCFrame::read(device, [&](const OrvIPCData &message) {
        deliver(message);
        return !self.isNull() && !guard.isNull();
    });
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
    Q_EMIT received(message);
}
