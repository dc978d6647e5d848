// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "Digest.h"
#include "PeerSides.h"
#include "SendPaths.h"
#include "TestNames.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtTest/QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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
    void serverDestructionBoundedWhenCompanionHangs_data();
    void serverDestructionBoundedWhenCompanionHangs();
    void destructionWritesOutEverything_data();
    void destructionWritesOutEverything();
    void largeContentsWrittenOut_data();
    void largeContentsWrittenOut();
    void largeContentsBesideAnotherThread_data();
    void largeContentsBesideAnotherThread();
    void rawLargeContentSentAsItWas_data();
    void rawLargeContentSentAsItWas();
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
    QTest::addColumn<bool>("fromThread");
    for (const bool fromThread : {false, true}) {
        const char *path = fromThread ? "sent from another thread" : "sent on its thread";
        // the server serves, but never hangs up: the wait for its hang-up is bounded
        QTest::addRow("server never hangs up, %s", path) << QStringLiteral("server") << false << fromThread;
        // the server takes in nothing: writing out is bounded too, and so is the sum
        QTest::addRow("server reads nothing, %s", path) << QStringLiteral("stuck") << true << fromThread;
    }
}

void tst_Shutdown::clientDestructionBounded()
{
    QFETCH(QString, peerMode);
    QFETCH(bool, muchQueued);
    QFETCH(bool, fromThread);
    const QString name = uniqueSocketName("shutdown");
    PeerProcess peer(QStringLiteral(ORVIPC_PEER_PATH),
                     peerMode == QLatin1String("stuck")
                         ? QStringList{QStringLiteral("stuck"), QStringLiteral("server"), name}
                         : QStringList{QStringLiteral("server"), name});
    QCOMPARE(peer.detailOf(QStringLiteral("listening")), QStringLiteral("1"));

    auto client = std::make_unique<OrvIPCLocalClient>(name);
    QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    client->setShutdownTimeout(kTimeout);
    OrvIPCLocalClient *c = client.get();
    sendOn(fromThread, [c, muchQueued] {
        c->send(OrvIPCData(QStringLiteral("t"), QStringLiteral("last words")));
        if (muchQueued)
            sendMuch([c](const OrvIPCData &m) { c->send(m); });
    });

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

void tst_Shutdown::serverDestructionBoundedWhenCompanionHangs_data()
{
    addPathData();
}

// The companion is the peer and hangs: it reads nothing of what the server sends.
void tst_Shutdown::serverDestructionBoundedWhenCompanionHangs()
{
    QFETCH(bool, fromThread);
    const QString name = uniqueSocketName("shutdown");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    QVERIFY(server->isListening());
    QSignalSpy connections(server.get(), &OrvIPCLocalServer::signalsNewConnection);
    server->startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("stuck"), QStringLiteral("client"), name});
    QTRY_COMPARE_WITH_TIMEOUT(connections.count(), 1, 10000);
    const qint64 pid = server->process()->processId();
    QVERIFY(pid > 0);
    OrvIPCLocalServer *s = server.get();
    sendOn(fromThread, [s] { sendMuch([s](const OrvIPCData &m) { s->send(m); }); });
    server->setShutdownTimeout(kTimeout);

    QElapsedTimer timer;
    timer.start();
    server.reset();
    const qint64 took = timer.elapsed();
    QVERIFY2(took < kTimeout + kSlack, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
}

void tst_Shutdown::destructionWritesOutEverything_data()
{
    addSidesAndPathsData();
}

void tst_Shutdown::destructionWritesOutEverything()
{
    // Destroyed right after the sends, with no turn of the event loop in between: the
    // destructor itself writes out every message, also those the sender thread has not
    // framed yet. The peer counts them in order; as a server it hangs up once all came.
    QFETCH(bool, weServe);
    QFETCH(bool, fromThread);
    const int count = 20000;
    const QString name = uniqueSocketName("writeout");
    std::unique_ptr<OrvIPCLocalServer> server;
    std::unique_ptr<OrvIPCLocalClient> client;
    std::unique_ptr<PeerProcess> peer;
    std::function<void(const OrvIPCData &)> send;
    if (weServe) {
        server = std::make_unique<OrvIPCLocalServer>();
        server->startServer(name);
        QVERIFY(server->isListening());
        QSignalSpy connections(server.get(), &OrvIPCLocalServer::signalsNewConnection);
        peer = std::make_unique<PeerProcess>(QStringLiteral(ORVIPC_PEER_PATH), QStringList{QStringLiteral("client"), name});
        QCOMPARE(peer->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
        QVERIFY(connections.count() > 0 || connections.wait(10000));
        peer->command(QStringLiteral("expect %1").arg(count));
        send = [s = server.get()](const OrvIPCData &m) { s->send(m); };
    } else {
        peer = std::make_unique<PeerProcess>(QStringLiteral(ORVIPC_PEER_PATH), QStringList{QStringLiteral("server"), name});
        QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
        client = std::make_unique<OrvIPCLocalClient>(name);
        QCOMPARE(client->state(), QLocalSocket::ConnectedState);
        client->setShutdownTimeout(10000);   // a failure ends in this wait
        peer->command(QStringLiteral("leave-after %1").arg(count));
        send = [c = client.get()](const OrvIPCData &m) { c->send(m); };
    }
    QVERIFY(peer->waitFor(QStringLiteral("expecting")));

    sendOn(fromThread, [&send] {
        for (int i = 0; i < count; ++i)
            send(OrvIPCData(QStringLiteral("burst"), QString::number(i)));
    });
    server.reset();
    client.reset();
    QCOMPARE(peer->detailOf(QStringLiteral("burst")), QString::number(count));
}

void tst_Shutdown::largeContentsWrittenOut_data()
{
    QTest::addColumn<bool>("weServe");
    QTest::addColumn<bool>("fromThread");
    QTest::addColumn<QString>("end");
    for (const bool weServe : {true, false}) {
        for (const bool fromThread : {false, true}) {
            QStringList ends{QStringLiteral("waitForBytesWritten"), QStringLiteral("destructor")};
            if (!weServe)
                ends << QStringLiteral("disconnectFromServer");
            for (const QString &end : qAsConst(ends))
                QTest::addRow("%s, %s, %s", weServe ? "server" : "client",
                              fromThread ? "sent from another thread" : "sent on its thread", qPrintable(end))
                    << weServe << fromThread << end;
        }
    }
}

void tst_Shutdown::largeContentsWrittenOut()
{
    // Large contents go into the socket a piece at a time, with small messages sent
    // meanwhile behind them: whatever ends the sending, the peer gets every message, in
    // order, byte for byte, and a wait for the writes covers the pieces still held back.
    QFETCH(bool, weServe);
    QFETCH(bool, fromThread);
    QFETCH(QString, end);
    Sides sides;
    QVERIFY2(sides.openAttached(weServe, uniqueSocketName("large")), sides.why.constData());
    sides.setShutdownTimeout(20000);   // a failure ends in this wait
    // six contents of 3 MiB each, every one followed by small messages
    QList<OrvIPCData> messages;
    for (int i = 0; i < 6; ++i) {
        messages.append(OrvIPCData(QStringLiteral("digest"), patternedText(3 << 19, i)));
        for (int k = 0; k < 50; ++k)
            messages.append(OrvIPCData(QStringLiteral("digest"), QStringLiteral("%1.%2").arg(i).arg(k)));
    }
    QCryptographicHash expected(QCryptographicHash::Sha1);
    for (const OrvIPCData &m : qAsConst(messages))
        addToDigest(expected, m.content);
    // a serving peer hangs up once all came, which a client's destructor waits for
    sides.peer->command(QStringLiteral("digest %1%2").arg(messages.size()).arg(weServe ? QString() : QStringLiteral(" leave")));
    QVERIFY(sides.peer->waitFor(QStringLiteral("digesting")));

    sendOn(fromThread, [&sides, &messages] {
        for (const OrvIPCData &m : qAsConst(messages))
            sides.send(m);
    });
    if (end == QLatin1String("waitForBytesWritten")) {
        QVERIFY(sides.waitForBytesWritten(30000));
        QCOMPARE(sides.queuedMessages(), qint64(0));
    } else if (end == QLatin1String("disconnectFromServer")) {
        sides.client->disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(sides.client->state(), QLocalSocket::UnconnectedState, 30000);
    } else {
        sides.destroyEndpoint();
    }
    QJsonObject digest;
    QVERIFY2(sides.peer->waitFor(QStringLiteral("digest"), &digest, 30000), sides.peer->transcript().right(2000).constData());
    QCOMPARE(digest.value(QStringLiteral("detail")).toString(), QString::fromLatin1(expected.result().toHex()));
}

void tst_Shutdown::largeContentsBesideAnotherThread_data()
{
    addSidesData();
}

void tst_Shutdown::largeContentsBesideAnotherThread()
{
    // The endpoint's thread sends a large content, which goes out a piece at a time, and
    // then another thread sends small messages: their frames wait behind the pieces, and
    // each stream arrives whole and in its own order.
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.openAttached(weServe, uniqueSocketName("beside")), sides.why.constData());
    const int rounds = 8;
    const int perRound = 500;
    QCryptographicHash expected(QCryptographicHash::Sha1);
    sides.peer->command(QStringLiteral("expect %1").arg(rounds * perRound));
    QVERIFY(sides.peer->waitFor(QStringLiteral("expecting")));
    sides.peer->command(QStringLiteral("digest %1").arg(rounds));
    QVERIFY(sides.peer->waitFor(QStringLiteral("digesting")));

    for (int round = 0; round < rounds; ++round) {
        // nothing queued: the content goes out from here, a piece at a time
        const QString content(1 << 21, QChar(ushort(0x4e00 + round)));
        addToDigest(expected, content);
        sides.send(OrvIPCData(QStringLiteral("digest"), content));
        std::thread([&sides, round] {
            for (int i = round * perRound; i < (round + 1) * perRound; ++i)
                sides.send(OrvIPCData(QStringLiteral("burst"), QString::number(i)));
        }).join();
        QCoreApplication::processEvents();   // their frames come to the socket now
        QVERIFY(sides.waitForBytesWritten(30000));
    }
    QJsonObject digest;
    QVERIFY2(sides.peer->waitFor(QStringLiteral("digest"), &digest, 30000), sides.peer->transcript().right(2000).constData());
    QCOMPARE(digest.value(QStringLiteral("detail")).toString(), QString::fromLatin1(expected.result().toHex()));
    QCOMPARE(sides.peer->detailOf(QStringLiteral("burst")), QString::number(rounds * perRound));
}

void tst_Shutdown::rawLargeContentSentAsItWas_data()
{
    addSidesData();
}

void tst_Shutdown::rawLargeContentSentAsItWas()
{
    // A content made with QString::fromRawData may be reused by its caller once send()
    // has returned, although its pieces go out later: the peer gets it as it was.
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.openAttached(weServe, uniqueSocketName("rawtext")), sides.why.constData());
    std::vector<QChar> text(1 << 21, QLatin1Char('a'));
    const QString original(text.data(), int(text.size()));
    QCryptographicHash expected(QCryptographicHash::Sha1);
    addToDigest(expected, original);
    sides.peer->command(QStringLiteral("digest 1"));
    QVERIFY(sides.peer->waitFor(QStringLiteral("digesting")));

    sides.send(OrvIPCData(QStringLiteral("digest"), QString::fromRawData(text.data(), int(text.size()))));
    std::fill(text.begin(), text.end(), QLatin1Char('z'));
    QVERIFY(sides.waitForBytesWritten(30000));
    QJsonObject digest;
    QVERIFY2(sides.peer->waitFor(QStringLiteral("digest"), &digest, 30000), sides.peer->transcript().right(2000).constData());
    QCOMPARE(digest.value(QStringLiteral("detail")).toString(), QString::fromLatin1(expected.result().toHex()));
}

QTEST_MAIN(tst_Shutdown)
#include "tst_shutdown.moc"
