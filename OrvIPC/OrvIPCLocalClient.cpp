// SPDX-License-Identifier: MIT
#include "OrvIPCLocalClient.h"
#include "OrvIPCLocalClient_p.h"

#include "OrvIPCLocalRead.h"
#include "OrvIPCLogging.h"
#include "OrvIPCMetaTypes_p.h"
#include "OrvIPCShutdown.h"
#include "OrvIPCPeerCredentials_p.h"

#include <QtCore/QMetaMethod>

OrvIPCLocalClientPrivate::OrvIPCLocalClientPrivate(OrvIPCLocalClient *q, OrvIPCLocalClient::Options options)
    : m_channel(new OrvIPCLocalRead(q, q))
    , m_options(options)
{
}

OrvIPCLocalClient::OrvIPCLocalClient(const QString &serverName, QObject *parent)
    : OrvIPCLocalClient(serverName, Options(), parent)
{
}

OrvIPCLocalClient::OrvIPCLocalClient(const QString &serverName, Options options, QObject *parent)
    : QLocalSocket(parent)
    , d(std::make_unique<OrvIPCLocalClientPrivate>(this, options))
{
    // every connection waits for onConnected() to accept the server: connected first,
    // so that it runs before any slot of the host
    d->m_channel->setPeerCheck(true);
    connect(this, &QLocalSocket::connected, this, &OrvIPCLocalClient::onConnected);
    connect(this, &QLocalSocket::disconnected, this, &OrvIPCLocalClient::onDisconnected);
    // a new attempt ends what error() says of a refusal
    connect(this, &QLocalSocket::stateChanged, this, [this](QLocalSocket::LocalSocketState socketState) {
        if (socketState == QLocalSocket::ConnectingState)
            d->m_refused = false;
    });
    connect(d->m_channel, &OrvIPCLocalRead::error, this, QOverload<QLocalSocket::LocalSocketError>::of(&OrvIPCLocalClient::error));
    orvipcRegisterMetaTypes();
    d->m_channel->setReceiver([this](const OrvIPCData &message) { Q_EMIT received(message); });
    // delivered after every message that came before the end
    d->m_channel->setEndHandler([this] { Q_EMIT crashed(); });
    connect(d->m_channel, &OrvIPCLocalRead::drained, this, &OrvIPCLocalClient::queueDrained);
    d->m_channel->setDrainListener([this] {
        return isSignalConnected(QMetaMethod::fromSignal(&OrvIPCLocalClient::queueDrained));
    });
    // the channel's own connection to the socket is not a host's
    d->m_channel->setBytesWrittenListener([this] {
        return receivers(SIGNAL(bytesWritten(qint64))) > 1;
    });

    setServerName(serverName);
    open(QIODevice::ReadWrite);
    waitForConnected(30000);
    qCDebug(lcOrvIPCClient) << "connecting to" << serverName << "ended in state" << state();
}

OrvIPCLocalClient::~OrvIPCLocalClient()
{
    const QDeadlineTimer deadline = shutdownDeadline(d->m_shutdownTimeout);
    if (state() == QLocalSocket::ConnectedState)
        d->m_channel->flush(remainingMsecs(deadline));
    // Connected: the server ends the connection (onDisconnected runs inside the wait).
    // Closing, after disconnectFromServer(): Qt finishes writing what the socket holds,
    // which the base destructor would throw away.
    if (state() == QLocalSocket::ConnectedState || state() == QLocalSocket::ClosingState)
        waitForDisconnected(remainingMsecs(deadline));
    // what the waits decoded (and the end they saw) would otherwise be lost with us
    d->m_channel->deliverPending();
    // QLocalSocket's destructor closes the socket and reports it: that must reach
    // neither our slots (d is gone by then) nor the channel
    disconnect(this, &QLocalSocket::disconnected, this, &OrvIPCLocalClient::onDisconnected);
    disconnect(this, &QLocalSocket::stateChanged, this, nullptr);
    delete d->m_channel;
    d->m_channel = nullptr;
}

void OrvIPCLocalClient::setShutdownTimeout(int msecs)
{
    d->m_shutdownTimeout = msecs;
}

int OrvIPCLocalClient::shutdownTimeout() const
{
    return d->m_shutdownTimeout;
}

void OrvIPCLocalClient::setMaxFrameSize(qint64 bytes)
{
    d->m_channel->setMaxFrameSize(bytes);
}

qint64 OrvIPCLocalClient::maxFrameSize() const
{
    return d->m_channel->maxFrameSize();
}

void OrvIPCLocalClient::send(const OrvIPCData &data)
{
    d->m_channel->send(data);
}

QString OrvIPCLocalClient::post(const OrvIPCData &data)
{
    return d->m_channel->post(data);
}

QString OrvIPCLocalClient::post(const OrvIPCData &data, int msecs)
{
    return d->m_channel->post(data, msecs);
}

QString OrvIPCLocalClient::post(const OrvIPCData &data, int msecs, bool *answered)
{
    return d->m_channel->post(data, msecs, answered);
}

OrvIPCReply *OrvIPCLocalClient::request(const OrvIPCData &data, int msecs)
{
    return d->m_channel->request(data, msecs, this);
}

bool OrvIPCLocalClient::waitForBytesWritten(int msecs)
{
    return d->m_channel->flush(msecs);
}

qint64 OrvIPCLocalClient::queuedMessages() const
{
    return d->m_channel ? d->m_channel->queuedMessages() : 0;
}

void OrvIPCLocalClient::close()
{
    // Qt 6 closes the device before the connection, so the queue handed over on
    // ClosingState would be refused ("device not open"); Qt 5 closes the other way round.
    // Starting the graceful disconnect first hands it over while the device is open.
    if (d->m_channel && state() == QLocalSocket::ConnectedState)
        disconnectFromServer();
    QLocalSocket::close();
}

QLocalSocket::LocalSocketError OrvIPCLocalClient::error() const
{
    if (d->m_refused && state() == QLocalSocket::UnconnectedState)
        return QLocalSocket::SocketAccessError;
    return QLocalSocket::error();
}

qint64 OrvIPCLocalClient::peerUserId() const
{
    return d->m_peerUserId;
}

qint64 OrvIPCLocalClient::peerProcessId() const
{
    return d->m_peerProcessId;
}

void OrvIPCLocalClient::onConnected()
{
    // Runs inside Qt's connect, before the channel has written or read anything. (In
    // stateChanged() the descriptor is not there yet, and closing there crashes Qt.)
    const OrvIPCPeerCredentials server = OrvIPCPeerCredentials::of(socketDescriptor());
    d->m_peerUserId = server.userId;
    d->m_peerProcessId = server.processId;
    QString why;
    if (d->m_options.testFlag(AcceptAnyServerUser) || server.trustedAsServer(&why)) {
        d->m_channel->acceptPeer();
        return;
    }
    const QString name = serverName();   // closing forgets it
    qCDebug(lcOrvIPCClient) << "refusing the server of" << name << "run by user" << server.userId;
    // a connection that never stood ends in no crashed(); what was queued for it goes
    disconnect(this, &QLocalSocket::disconnected, this, &OrvIPCLocalClient::onDisconnected);
    abort();
    connect(this, &QLocalSocket::disconnected, this, &OrvIPCLocalClient::onDisconnected);
    setErrorString(QStringLiteral("refused the server \"%1\": %2").arg(name, why));
    d->m_refused = true;
    Q_EMIT error(QLocalSocket::SocketAccessError);
}

void OrvIPCLocalClient::onDisconnected()
{
    d->m_channel->detachSocket();
    disconnect(this, &QLocalSocket::disconnected, this, &OrvIPCLocalClient::onDisconnected);
    disconnect(d->m_channel, &OrvIPCLocalRead::error, this, QOverload<QLocalSocket::LocalSocketError>::of(&OrvIPCLocalClient::error));
    qCDebug(lcOrvIPCClient) << "connection to" << serverName() << "ended";
    // an ended client stays ended: a host that connects it again is told, once
    connect(this, &QLocalSocket::stateChanged, this, &OrvIPCLocalClient::onStateAfterEnd);
    // crashed() follows the messages still waiting for delivery
    d->m_channel->queueEnd();
}

void OrvIPCLocalClient::onStateAfterEnd(QLocalSocket::LocalSocketState socketState)
{
    if (socketState != QLocalSocket::ConnectingState || d->m_warnedReconnect)
        return;
    d->m_warnedReconnect = true;
    disconnect(this, &QLocalSocket::stateChanged, this, &OrvIPCLocalClient::onStateAfterEnd);
    qCWarning(lcOrvIPCClient) << "connectToServer() on a client whose connection has ended: it serves one "
                                 "connection only, and nothing it sends or receives now reaches the host; "
                                 "construct a new OrvIPCLocalClient instead";
}
