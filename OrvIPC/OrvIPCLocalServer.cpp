// SPDX-License-Identifier: MIT
#include "OrvIPCLocalServer.h"
#include "OrvIPCLocalServer_p.h"

#include "OrvIPCLocalRead.h"
#include "OrvIPCLogging.h"
#include "OrvIPCMetaTypes_p.h"
#include "OrvIPCShutdown.h"
#include "OrvIPCNameLock_p.h"
#include "OrvIPCPeerCredentials_p.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <memory>

#if defined(Q_OS_UNIX)
#  include <fcntl.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

namespace {

// Where QLocalServer puts the socket of a name on Unix; the name's lock file lies beside
// it. (Elsewhere the name is a pipe and this is only where the lock goes.)
QString socketPathFor(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return name;
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
}

std::unique_ptr<OrvIPCNameLock> nameLockFor(const QString &name)
{
    return std::make_unique<OrvIPCNameLock>(socketPathFor(name) + QLatin1String(".lock"));
}

// Makes server's listen fail with AddressInUseError, as Qt reports a name in use,
// without binding or removing the name's own path, which may be another server's: it
// binds a private path that a placeholder already holds.
void failAsAddressInUse(QLocalServer *server)
{
    const QLocalServer::SocketOptions options = server->socketOptions();
    QTemporaryDir dir(QDir::cleanPath(QDir::tempPath()) + QLatin1String("/orvipc-XXXXXX"));
    const QString path = dir.path() + QLatin1String("/s");
    QLocalServer placeholder;
    placeholder.setSocketOptions(QLocalServer::NoOptions);
    server->setSocketOptions(QLocalServer::NoOptions);   // with options Qt would bind elsewhere
    if (dir.isValid() && placeholder.listen(path) && server->listen(path))
        server->close();   // not expected: the bind clashes; a private path is never served
    server->setSocketOptions(options);
}

enum class SocketAt { Nothing, DeadSocket, LiveServer };

// What lies at a name's socket path, asked without waiting: a connect() on a non-blocking
// local socket is refused at once by a socket that nobody listens on (or by a file that
// is no socket), and succeeds, or finds the backlog full, when a server listens. That
// server then sees a connection that ends at once. What cannot be told counts as live.
SocketAt socketAt(const QString &path)
{
#if defined(Q_OS_UNIX)
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT ? SocketAt::Nothing : SocketAt::LiveServer;   // no descriptor spent
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(native.size()) >= sizeof address.sun_path)
        return SocketAt::LiveServer;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return SocketAt::LiveServer;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    if (error == ECONNREFUSED)
        return SocketAt::DeadSocket;
    if (error == ENOENT)
        return SocketAt::Nothing;
    return SocketAt::LiveServer;   // connected, EAGAIN (a full backlog), or no access
#else
    // a pipe goes with its server: there is nothing left behind to remove
    Q_UNUSED(path)
    return SocketAt::DeadSocket;
#endif
}

// Clears what a dead server left under name, unless a live one answers there; true when
// the path is free for us.
bool clearDeadSocket(const QString &name)
{
    switch (socketAt(socketPathFor(name))) {
    case SocketAt::LiveServer:
        return false;
    case SocketAt::DeadSocket:
        QLocalServer::removeServer(name);
        return true;
    case SocketAt::Nothing:
        break;
    }
    return true;
}

#if defined(Q_OS_UNIX)
// sockaddr_un's sun_path holds 108 bytes on Linux, its terminating zero included; Qt 6
// also keeps room there for the leading zero of an abstract name, for every name
#  if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && (defined(Q_OS_LINUX) || defined(Q_OS_ANDROID))
constexpr int kMaxSocketPathBytes = int(sizeof(sockaddr_un::sun_path)) - 2;
#  else
constexpr int kMaxSocketPathBytes = int(sizeof(sockaddr_un::sun_path)) - 1;
#  endif
#endif

} // namespace

OrvIPCLocalServerPrivate::OrvIPCLocalServerPrivate(OrvIPCLocalServer *q)
    : m_channel(new OrvIPCLocalRead(nullptr, q))
{
}

OrvIPCLocalServer::OrvIPCLocalServer(QObject *parent)
    : QLocalServer(parent)
    , d(std::make_unique<OrvIPCLocalServerPrivate>(this))
{
    orvipcRegisterMetaTypes();
    connect(this, &OrvIPCLocalServer::signalsNewConnection, this, &OrvIPCLocalServer::onNewConnection);
    // a frame refused under setMaxFrameSize(); other errors come from the socket itself
    connect(d->m_channel, &OrvIPCLocalRead::refused, this, &OrvIPCLocalServer::error);
    // delivered after every message the peer sent before it left
    d->m_channel->setEndHandler([this] { Q_EMIT crashed(); });
    connect(d->m_channel, &OrvIPCLocalRead::drained, this, &OrvIPCLocalServer::queueDrained);
    d->m_channel->setDrainListener([this] {
        return isSignalConnected(QMetaMethod::fromSignal(&OrvIPCLocalServer::queueDrained));
    });
    // the peer's socket is the server's own: no host hears its bytesWritten()
    d->m_channel->setBytesWrittenListener([] { return false; });
}

OrvIPCLocalServer::~OrvIPCLocalServer()
{
    // one budget for every wait below: a stuck peer must not stall the companion's kill
    const QDeadlineTimer deadline = shutdownDeadline(d->m_shutdownTimeout);
    disconnect(this, &OrvIPCLocalServer::signalsNewConnection, this, &OrvIPCLocalServer::onNewConnection);
    if (QLocalSocket *peer = d->m_channel->socket()) {
        // our own teardown reports nothing to the host
        disconnect(peer, nullptr, this, nullptr);
        if (peer->state() == QLocalSocket::ConnectedState)
            d->m_channel->flush(remainingMsecs(deadline));
        d->m_channel->detachSocket();
        // the peer reads what was written out, then sees the end: a companion that
        // quits on it is gone by the time we look
        peer->disconnectFromServer();
    }
    // The accepted sockets go with us as our children; the channel must not outlive them
    // referring to one. Deleted at once rather than later: after the event loop has
    // ended (at the end of main) a deferred deletion would never happen.
    d->m_channel->setSocket(nullptr);
    delete d->m_channel;
    d->m_channel = nullptr;

    // close() removes the socket file by its path, so the name is given up only after it.
    // Before the companion is waited for: one still connecting learns that no one serves it.
    close();
    d->releaseName();

    if (d->m_process) {
        disconnect(d->m_process, nullptr, this, nullptr);
        // unless it is killed, it has what is left of the budget to end by itself
        if (!d->m_delkillProcess && d->m_process->state() != QProcess::NotRunning)
            d->m_process->waitForFinished(remainingMsecs(deadline));
        if (d->m_process->state() != QProcess::NotRunning) {
            d->m_process->kill();
            // A killed process ends at once; the floor spares the QProcess destructor's
            // own 30 s wait (and its warning) when the peer took the whole budget.
            const int left = remainingMsecs(deadline);
            d->m_process->waitForFinished(left < 0 ? -1 : qMax(left, kKillWaitFloorMsecs));
        }
        d->m_process->deleteLater();
        d->m_process = nullptr;
    }
}

void OrvIPCLocalServer::setShutdownTimeout(int msecs)
{
    d->m_shutdownTimeout = msecs;
}

int OrvIPCLocalServer::shutdownTimeout() const
{
    return d->m_shutdownTimeout;
}

void OrvIPCLocalServer::setMaxFrameSize(qint64 bytes)
{
    d->m_channel->setMaxFrameSize(bytes);
}

qint64 OrvIPCLocalServer::maxFrameSize() const
{
    return d->m_channel->maxFrameSize();
}

void OrvIPCLocalServer::startServer(const QString &name, int maxPendingConnections,
                                    QLocalServer::SocketOptions options)
{
    d->m_serverName = name;
    if (isListening()) {
        // never clear the socket we listen on; Qt would refuse a second listen anyway
        qCDebug(lcOrvIPCServer) << "already listening under" << serverName() << "- not starting" << name;
        return;
    }
    d->m_refusal.clear();
    if (d->refuseName(name, options))
        return;
    // kept from a listen that the host has closed since
    OrvIPCLocalServerPrivate::unwatchListening(this);
    d->releaseName();
    setMaxPendingConnections(maxPendingConnections);

    // The name belongs to whoever holds its lock; only the holder touches its path.
    std::unique_ptr<OrvIPCNameLock> lock = nameLockFor(name);
    switch (lock->tryLock()) {
    case OrvIPCNameLock::Acquired:
        // No live server holds the lock; but a cleaner of the temporary folder may have
        // deleted a live server's lock file, so this one is fresh: ask the socket too.
        if (!clearDeadSocket(name)) {
            qCDebug(lcOrvIPCServer) << "a live server answers under" << name << "though its lock file is gone";
            break;
        }
        setSocketOptions(options);
        if (QLocalServer::listen(name)) {
            d->m_nameLock = lock.release();
            OrvIPCLocalServerPrivate::watchListening(this, name);
        }
        qCDebug(lcOrvIPCServer) << "listening under" << name << isListening() << errorString();
        return;
    case OrvIPCNameLock::HeldElsewhere:
        qCDebug(lcOrvIPCServer) << "name" << name << "is held by a live server";
        break;
    case OrvIPCNameLock::Unavailable:
        // No lock can be had on that file (another user's that we may not read, or not
        // a file): remove nothing, and never let Qt rename over an existing socket.
        if (!QFileInfo::exists(socketPathFor(name))) {
            qCDebug(lcOrvIPCServer) << "no lock for" << name << "- listening without one";
            setSocketOptions(options);
            if (QLocalServer::listen(name))
                OrvIPCLocalServerPrivate::watchListening(this, name);
            return;
        }
        qCDebug(lcOrvIPCServer) << "no lock for" << name << "and its socket exists";
        break;
    }
    setSocketOptions(options);
    failAsAddressInUse(this);
}

bool OrvIPCLocalServerPrivate::refuseName(const QString &name, QLocalServer::SocketOptions options)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 2, 0)
    // An abstract name has no file, but Qt's removeServer() and our lock would still
    // act on /tmp/<name>, a file that may belong to someone else.
    if (options.testFlag(QLocalServer::AbstractNamespaceOption)) {
        m_refusalError = QAbstractSocket::UnsupportedSocketOperationError;
        m_refusal = QStringLiteral("OrvIPCLocalServer::startServer: abstract socket names "
                                   "(QLocalServer::AbstractNamespaceOption) are not supported");
        return true;
    }
#else
    Q_UNUSED(options)
#endif
#if defined(Q_OS_UNIX)
    // Qt's own check reports a stale errno ("Unknown error 22")
    const QByteArray path = QFile::encodeName(socketPathFor(name));
    if (path.size() > kMaxSocketPathBytes) {
        m_refusalError = QAbstractSocket::HostNotFoundError;
        m_refusal = QStringLiteral("OrvIPCLocalServer::startServer: the name is too long: its socket "
                                   "path %1 takes %2 bytes, a local socket's path at most %3")
                        .arg(QFile::decodeName(path)).arg(path.size()).arg(kMaxSocketPathBytes);
        return true;
    }
#else
    Q_UNUSED(name)
#endif
    return false;
}

QString OrvIPCLocalServer::errorString() const
{
    return d->m_refusal.isEmpty() ? QLocalServer::errorString() : d->m_refusal;
}

QAbstractSocket::SocketError OrvIPCLocalServer::serverError() const
{
    return d->m_refusal.isEmpty() ? QLocalServer::serverError() : d->m_refusalError;
}

bool OrvIPCLocalServer::listen(const QString &name)
{
    if (isListening())
        return QLocalServer::listen(name);   // refused, with Qt's own warning
    startServer(name, maxPendingConnections(), socketOptions());
    return isListening();
}

void OrvIPCLocalServer::close()
{
    // our own close: nothing for the watch to find
    OrvIPCLocalServerPrivate::unwatchListening(this);
    // removes the socket file by its path, so the name is given up only after it
    QLocalServer::close();
    d->releaseName();
}

void OrvIPCLocalServer::stopServer()
{
    // Our own socket may go; another one only if no live server holds its name, by its
    // lock or, should its lock file be gone, by answering on it.
    bool removable = isListening() && serverName() == d->m_serverName;
    std::unique_ptr<OrvIPCNameLock> lock;
    if (!removable) {
        lock = nameLockFor(d->m_serverName);
        removable = lock->tryLock() == OrvIPCNameLock::Acquired
            && socketAt(socketPathFor(d->m_serverName)) != SocketAt::LiveServer;
    }
    // a name that startServer() refused was never ours: what lies at its path is not
    if (removable && d->m_refusal.isEmpty())
        QLocalServer::removeServer(d->m_serverName);
    disconnect(this, &OrvIPCLocalServer::signalsNewConnection, this, &OrvIPCLocalServer::onNewConnection);
}

QString OrvIPCLocalServer::getServerName() const
{
    return d->m_serverName;
}

void OrvIPCLocalServer::setServerName(const QString &name)
{
    d->m_serverName = name;
}

void OrvIPCLocalServer::send(const OrvIPCData &data)
{
    d->m_channel->send(data);
}

QString OrvIPCLocalServer::post(const OrvIPCData &data)
{
    return d->m_channel->post(data);
}

QString OrvIPCLocalServer::post(const OrvIPCData &data, int msecs)
{
    return d->m_channel->post(data, msecs);
}

qint64 OrvIPCLocalServer::peerUserId() const
{
    const QLocalSocket *peer = d->m_channel->socket();
    return peer ? OrvIPCPeerCredentials::of(peer->socketDescriptor()).userId : -1;
}

qint64 OrvIPCLocalServer::peerProcessId() const
{
    const QLocalSocket *peer = d->m_channel->socket();
    return peer ? OrvIPCPeerCredentials::of(peer->socketDescriptor()).processId : -1;
}

QString OrvIPCLocalServer::post(const OrvIPCData &data, int msecs, bool *answered)
{
    return d->m_channel->post(data, msecs, answered);
}

OrvIPCReply *OrvIPCLocalServer::request(const OrvIPCData &data, int msecs)
{
    return d->m_channel->request(data, msecs, this);
}

bool OrvIPCLocalServer::waitForBytesWritten(int msecs)
{
    return d->m_channel->flush(msecs);
}

qint64 OrvIPCLocalServer::queuedMessages() const
{
    return d->m_channel ? d->m_channel->queuedMessages() : 0;
}

void OrvIPCLocalServer::incomingConnection(quintptr socketDescriptor)
{
    d->m_accepted = true;   // Qt's accept() worked: the listening socket stands
    // the base class is not called: no connection is ever pending in QLocalServer
    Q_EMIT signalsNewConnection(socketDescriptor);
    if (d->m_attached.remove(socketDescriptor))
        return;
    // not taken (a peer is being served, or the server was stopped): close it, so that
    // the client learns at once and no descriptor leaks
    qCDebug(lcOrvIPCServer) << "closing a connection that is not served";
    QLocalSocket refused;
    refused.setSocketDescriptor(socketDescriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    refused.abort();
}

void OrvIPCLocalServer::onNewConnection(quintptr socketDescriptor)
{
    if (QLocalSocket *current = d->m_channel->socket()) {
        // A peer that has gone while its end is still unread (it exited as the next one
        // connected) is let go first: its last messages, then its crashed().
        if (d->peerHasLeft(current)) {
            while (current == d->m_channel->socket()
                   && current->state() == QLocalSocket::ConnectedState
                   && current->waitForReadyRead(0)) {
            }
        }
        if (d->m_channel->socket())
            return;   // one peer at a time
    }

    auto *socket = new QLocalSocket(this);
    socket->setSocketDescriptor(socketDescriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite);
    d->m_channel->setSocket(socket);
    connect(socket, &QLocalSocket::disconnected, this, &OrvIPCLocalServer::onDisconnected);
    connect(socket, &QLocalSocket::errorOccurred, this, &OrvIPCLocalServer::error);
    d->m_channel->setReceiver([this](const OrvIPCData &message) { Q_EMIT received(message); });
    d->m_attached.insert(socketDescriptor);
    qCDebug(lcOrvIPCServer) << "serving a new peer";
    // From the event loop, not inside Qt's accept. Posted before this socket can even be
    // read, so ahead of the delivery of the peer's first message.
    QMetaObject::invokeMethod(this, [this] { Q_EMIT peerConnected(); }, Qt::QueuedConnection);
}

void OrvIPCLocalServer::onDisconnected()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket)
        return;
    disconnect(socket, &QLocalSocket::disconnected, this, &OrvIPCLocalServer::onDisconnected);
    disconnect(socket, &QLocalSocket::errorOccurred, this, &OrvIPCLocalServer::error);
    if (socket != d->m_channel->socket()) {
        socket->deleteLater();   // not the peer we serve
        return;
    }
    d->m_channel->detachSocket();
    d->m_channel->closeSocket();
    qCDebug(lcOrvIPCServer) << "peer left";
    // crashed() follows the peer's messages still waiting for delivery
    d->m_channel->queueEnd();
}

bool OrvIPCLocalServerPrivate::peerHasLeft(QLocalSocket *socket)
{
    if (socket->state() != QLocalSocket::ConnectedState)
        return true;
#if defined(Q_OS_UNIX)
    // asks the system without reading: Qt's own probes would report a timeout error
    pollfd p = {};
    p.fd = int(socket->socketDescriptor());
    p.events = POLLIN;
#  if defined(POLLRDHUP)
    p.events |= POLLRDHUP;
#  endif
    if (p.fd < 0 || ::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
#  if defined(POLLRDHUP)
    if (p.revents & POLLRDHUP)
        return true;
#  endif
    char byte;
    return (p.revents & POLLIN) && ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#else
    return false;
#endif
}

void OrvIPCLocalServerPrivate::releaseName()
{
    delete m_nameLock;   // unlocks
    m_nameLock = nullptr;
}

void OrvIPCLocalServerPrivate::watchListening(OrvIPCLocalServer *q, const QString &name, QObject *old)
{
    OrvIPCLocalServerPrivate *d = q->d.get();
    d->m_listenedName = name;
    d->m_accepted = false;
    // QLocalServer keeps no signal for the end of listening; its notifier is our child.
    // (A notifier that it has just given up may still be there, on the same descriptor.)
    const qintptr fd = q->QLocalServer::socketDescriptor();
    const auto notifiers = q->findChildren<QSocketNotifier *>(QString(), Qt::FindDirectChildrenOnly);
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier == old || notifier->socket() != fd || notifier->type() != QSocketNotifier::Read
            || !notifier->isEnabled())
            continue;
        d->m_listenNotifier = notifier;
        // connected after Qt's own slot, so this runs once Qt has handled the connection
        QObject::connect(notifier, &QSocketNotifier::activated, q, [q] { checkListening(q); });
        QObject::connect(notifier, &QObject::destroyed, q, [q] { listeningClosed(q); });
        return;
    }
    qCDebug(lcOrvIPCServer) << "cannot watch the listening socket of" << name;
}

void OrvIPCLocalServerPrivate::unwatchListening(OrvIPCLocalServer *q)
{
    OrvIPCLocalServerPrivate *d = q->d.get();
    if (QSocketNotifier *notifier = d->m_listenNotifier)
        QObject::disconnect(notifier, nullptr, q, nullptr);
    d->m_listenNotifier = nullptr;
}

void OrvIPCLocalServerPrivate::checkListening(OrvIPCLocalServer *q)
{
    OrvIPCLocalServerPrivate *d = q->d.get();
    const bool accepted = d->m_accepted;
    d->m_accepted = false;
    // Qt disables its notifier only when its accept() failed; it has then closed the
    // listening socket and deleted its file (and, with Qt 5, still says it listens)
    QSocketNotifier *notifier = d->m_listenNotifier;
    if (accepted || !notifier || notifier->isEnabled())
        return;
    listenAgain(q);
}

void OrvIPCLocalServerPrivate::listenAgain(OrvIPCLocalServer *q)
{
    OrvIPCLocalServerPrivate *d = q->d.get();
    QObject *old = d->m_listenNotifier;
    unwatchListening(q);
    const QString name = d->m_listenedName;
    const QString why = q->QLocalServer::errorString();
    // Out of descriptors, most likely: the listening socket's own is free again now, and
    // the name is still ours, so it is taken up again rather than given away. Connections
    // are dropped until descriptors are free, and served after.
    qCWarning(lcOrvIPCServer, "accepting a connection under %s failed (%s): listening again",
              qUtf8Printable(name), qUtf8Printable(why));
    q->QLocalServer::close();   // Qt 5 still counts itself listening, and would refuse
    if (clearDeadSocket(name) && q->QLocalServer::listen(name)) {
        watchListening(q, name, old);
        return;
    }
    const QString again = q->QLocalServer::errorString();
    q->QLocalServer::close();
    d->releaseName();
    d->m_refusalError = QAbstractSocket::SocketResourceError;
    d->m_refusal = QStringLiteral("OrvIPCLocalServer: no longer listening under %1: accepting a "
                                  "connection failed (%2), and so did listening again (%3)")
                       .arg(name, why, again);
    qCWarning(lcOrvIPCServer, "%s", qUtf8Printable(d->m_refusal));
}

void OrvIPCLocalServerPrivate::listeningClosed(OrvIPCLocalServer *q)
{
    // Qt deletes its notifier later when it stops listening; the server's own close()
    // and a failed accept have stopped watching by then, so this is a QLocalServer::close()
    // called through the base class
    OrvIPCLocalServerPrivate *d = q->d.get();
    d->m_listenNotifier = nullptr;
    if (!q->QLocalServer::isListening() || q->QLocalServer::serverName() != d->m_listenedName) {
        qCDebug(lcOrvIPCServer) << "closed through QLocalServer: letting go of" << d->m_listenedName;
        d->releaseName();
    }
}
