// SPDX-License-Identifier: MIT
#ifndef ORVIPC_PEERSIDES_H
#define ORVIPC_PEERSIDES_H

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "EndpointWatcher.h"
#include "HangGuard.h"
#include "PeerProcess.h"

#include <QtCore/QStringList>

#include <memory>

// This process and the suite's peer executable (ORVIPC_PEER_PATH) on the two sides of
// one connection.

// ORVIPC_PEER_WRAPPER (say "valgrind -q --error-exitcode=1") runs the peer under a
// tool; its exit code is the peer's, which the tests that check it see.
inline std::unique_ptr<PeerProcess> startPeer(const QStringList &arguments)
{
    QStringList wrapper = QString::fromLocal8Bit(qgetenv("ORVIPC_PEER_WRAPPER")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (wrapper.isEmpty())
        return std::make_unique<PeerProcess>(QStringLiteral(ORVIPC_PEER_PATH), arguments);
    const QString program = wrapper.takeFirst();
    return std::make_unique<PeerProcess>(program, wrapper + QStringList{QStringLiteral(ORVIPC_PEER_PATH)} + arguments);
}

// A connected client peer, or a failure message.
inline std::unique_ptr<PeerProcess> connectClient(const QString &name, QByteArray *why)
{
    auto peer = startPeer({QStringLiteral("client"), name});
    if (peer->detailOf(QStringLiteral("state")) != QLatin1String("connected")) {
        *why = peer->transcript();
        return nullptr;
    }
    return peer;
}

#define CONNECT_CLIENT(var, name)                                                          \
    QByteArray var##Why;                                                                   \
    auto var = connectClient(name, &var##Why);                                             \
    QVERIFY2(var, var##Why.constData())

// What a server received, copied out of the signal.
struct Inbox
{
    QStringList contents;
    QList<QByteArray> ids;
    QStringList types;

    template <typename Endpoint>
    explicit Inbox(Endpoint *endpoint)
    {
        QObject::connect(endpoint, &Endpoint::received, endpoint, [this](const OrvIPCData &m) {
            contents << m.content;
            ids << m.id;
            types << m.type;
        });
    }
};

inline QStringList numbers(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QString::number(i);
    return out;
}

// This process on one side of a connection, the peer on the other: either we serve
// and the peer connects, or the peer serves and we connect.
struct Sides
{
    std::unique_ptr<OrvIPCLocalServer> server;
    std::unique_ptr<OrvIPCLocalClient> client;
    std::unique_ptr<PeerProcess> peer;
    std::unique_ptr<EndpointWatcher<OrvIPCLocalServer>> serverWatcher;
    std::unique_ptr<EndpointWatcher<OrvIPCLocalClient>> clientWatcher;
    QByteArray why;   // what went wrong, when open() fails

    bool open(bool weServe, const QString &name)
    {
        if (weServe) {
            server = std::make_unique<OrvIPCLocalServer>();
            serverWatcher = std::make_unique<EndpointWatcher<OrvIPCLocalServer>>(server.get());
            server->startServer(name);
            if (!server->isListening()) {
                why = server->errorString().toUtf8();
                return false;
            }
            peer = connectClient(name, &why);
            return peer != nullptr;
        }
        peer = startPeer({QStringLiteral("server"), name});
        if (peer->detailOf(QStringLiteral("listening")) != QLatin1String("1")) {
            why = peer->transcript();
            return false;
        }
        client = std::make_unique<OrvIPCLocalClient>(name);
        clientWatcher = std::make_unique<EndpointWatcher<OrvIPCLocalClient>>(client.get());
        why = "cannot connect to the peer's server";
        return client->state() == QLocalSocket::ConnectedState;
    }
    // open(), and the server's half of the connection attached before the test goes on
    bool openAttached(bool weServe, const QString &name)
    {
        if (!open(weServe, name))
            return false;
        if (!weServe)
            return peer->waitFor(QStringLiteral("connection"));
        OrvIPCLocalServer *s = server.get();
        return QTest::qWaitFor([s] { return s->peerProcessId() >= 0; }, 5000);
    }
    void send(const OrvIPCData &m)
    {
        if (server)
            server->send(m);
        else
            client->send(m);
    }
    QString post(const OrvIPCData &m, int msecs)
    {
        const HangGuard guard("post() without a timeout");
        if (server)
            return msecs < 0 ? server->post(m) : server->post(m, msecs);
        return msecs < 0 ? client->post(m) : client->post(m, msecs);
    }
    QString post(const OrvIPCData &m, int msecs, bool *answered)
    {
        return server ? server->post(m, msecs, answered) : client->post(m, msecs, answered);
    }
    bool waitForBytesWritten(int msecs)
    {
        return server ? server->waitForBytesWritten(msecs) : client->waitForBytesWritten(msecs);
    }
    qint64 queuedMessages() const
    {
        return server ? server->queuedMessages() : client->queuedMessages();
    }
    void setShutdownTimeout(int msecs)
    {
        if (server)
            server->setShutdownTimeout(msecs);
        else
            client->setShutdownTimeout(msecs);
    }
    // destroys this process's endpoint, as a host would, watchers first
    void destroyEndpoint()
    {
        serverWatcher.reset();
        clientWatcher.reset();
        server.reset();
        client.reset();
    }
    QObject *endpoint() const
    {
        return server ? static_cast<QObject *>(server.get()) : static_cast<QObject *>(client.get());
    }
    template <typename Slot>
    void onReceived(Slot slot, Qt::ConnectionType type = Qt::AutoConnection)
    {
        if (server)
            QObject::connect(server.get(), &OrvIPCLocalServer::received, server.get(), slot, type);
        else
            QObject::connect(client.get(), &OrvIPCLocalClient::received, client.get(), slot, type);
    }
    template <typename Slot>
    void onCrashed(Slot slot)
    {
        if (server)
            QObject::connect(server.get(), &OrvIPCLocalServer::crashed, server.get(), slot);
        else
            QObject::connect(client.get(), &OrvIPCLocalClient::crashed, client.get(), slot);
    }
    std::unique_ptr<Inbox> inbox()
    {
        return server ? std::make_unique<Inbox>(server.get()) : std::make_unique<Inbox>(client.get());
    }
};

// one table for every test that runs from both sides
inline void addSidesData()
{
    QTest::addColumn<bool>("weServe");
    QTest::newRow("this process serves") << true;
    QTest::newRow("this process connects") << false;
}

#endif // ORVIPC_PEERSIDES_H
