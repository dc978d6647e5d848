// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "PeerProcess.h"
#include "TestNames.h"

#include <QtCore/QElapsedTimer>
#include <QtTest/QtTest>

#include <memory>

#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <csignal>
#endif

// How long an endpoint's destructor may take: shutdownTimeout() bounds all of its waits,
// whatever the other process does. The other process is orvipc_peer. The bounds below
// are generous: they catch a destructor that hangs, they do not measure one.

namespace {

constexpr int kTimeout = 1000;
constexpr int kSlack = 5000;

// more than a socket's buffer holds, so that writing it out waits for the reader
void sendMuch(const std::function<void(const OrvIPCData &)> &send)
{
    const QString big(256 * 1024, QLatin1Char('x'));
    for (int i = 0; i < 40; ++i)
        send(OrvIPCData(QStringLiteral("big"), big));
}

} // namespace

class tst_Shutdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults();
    void clientDestructionBounded_data();
    void clientDestructionBounded();
    void serverDestructionBoundedWhenCompanionHangs();
};

void tst_Shutdown::defaults()
{
    OrvIPCLocalServer server;
    QCOMPARE(server.shutdownTimeout(), 30000);
    server.setShutdownTimeout(kTimeout);
    QCOMPARE(server.shutdownTimeout(), kTimeout);
    OrvIPCLocalClient client(uniqueSocketName("nobody"));
    QCOMPARE(client.shutdownTimeout(), 30000);
    client.setShutdownTimeout(-1);
    QCOMPARE(client.shutdownTimeout(), -1);
}

void tst_Shutdown::clientDestructionBounded_data()
{
    QTest::addColumn<QString>("peerMode");
    QTest::addColumn<bool>("muchQueued");
    // the server serves, but never hangs up: the wait for its hang-up is bounded
    QTest::newRow("server never hangs up") << QStringLiteral("server") << false;
    // the server takes in nothing: writing out is bounded too, and so is the sum
    QTest::newRow("server reads nothing") << QStringLiteral("stuck") << true;
}

void tst_Shutdown::clientDestructionBounded()
{
    QFETCH(QString, peerMode);
    QFETCH(bool, muchQueued);
    const QString name = uniqueSocketName("shutdown");
    PeerProcess peer(QStringLiteral(ORVIPC_PEER_PATH),
                     peerMode == QLatin1String("stuck")
                         ? QStringList{QStringLiteral("stuck"), QStringLiteral("server"), name}
                         : QStringList{QStringLiteral("server"), name});
    QCOMPARE(peer.detailOf(QStringLiteral("listening")), QStringLiteral("1"));

    auto client = std::make_unique<OrvIPCLocalClient>(name);
    QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    client->setShutdownTimeout(kTimeout);
    client->send(OrvIPCData(QStringLiteral("t"), QStringLiteral("last words")));
    if (muchQueued)
        sendMuch([&client](const OrvIPCData &m) { client->send(m); });

    QElapsedTimer timer;
    timer.start();
    client.reset();
    const qint64 took = timer.elapsed();
    QVERIFY2(took < kTimeout + kSlack, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    if (!muchQueued) {
        // what was sent is still written out before the wait
        QJsonObject received;
        QVERIFY2(peer.waitFor(QStringLiteral("received"), &received), peer.transcript().constData());
        QCOMPARE(received.value(QStringLiteral("content")).toString(), QStringLiteral("last words"));
    }
}

// The companion is the peer and hangs: it reads nothing of what the server sends.
void tst_Shutdown::serverDestructionBoundedWhenCompanionHangs()
{
    const QString name = uniqueSocketName("shutdown");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    QVERIFY(server->isListening());
    QSignalSpy connections(server.get(), &OrvIPCLocalServer::signalsNewConnection);
    server->startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("stuck"), QStringLiteral("client"), name});
    QTRY_COMPARE_WITH_TIMEOUT(connections.count(), 1, 10000);
    const qint64 pid = server->process()->processId();
    QVERIFY(pid > 0);
    sendMuch([&server](const OrvIPCData &m) { server->send(m); });
    server->setShutdownTimeout(kTimeout);

    QElapsedTimer timer;
    timer.start();
    server.reset();
    const qint64 took = timer.elapsed();
    QVERIFY2(took < kTimeout + kSlack, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
}

QTEST_MAIN(tst_Shutdown)
#include "tst_shutdown.moc"
