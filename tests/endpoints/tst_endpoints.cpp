// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "EndpointWatcher.h"
#include "HangGuard.h"
#include "OtherUser.h"
#include "PeerSides.h"
#include "ProcessCpu.h"
#include "TestNames.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#if defined(Q_OS_UNIX)
#  include <csignal>
#  include <ctime>
#  include <pwd.h>
#  include <sys/stat.h>
#  include <sys/types.h>
#  include <unistd.h>
#endif

// Both endpoints across two real processes: this test is one side, orvipc_peer the other.

// The endpoints keep their state behind one pointer, so that it can grow without
// changing the size or layout that hosts compiled against.
static_assert(sizeof(OrvIPCLocalClient) == sizeof(QLocalSocket) + sizeof(void *),
              "OrvIPCLocalClient holds its private pointer and nothing else");
static_assert(sizeof(OrvIPCLocalServer) == sizeof(QLocalServer) + sizeof(void *),
              "OrvIPCLocalServer holds its private pointer and nothing else");

namespace {

// A listening server in this process, with what it reports collected.
struct Serving
{
    explicit Serving(const char *tag) : name(uniqueSocketName(tag)) { server.startServer(name); }

    const QString name;
    OrvIPCLocalServer server;
    EndpointWatcher<OrvIPCLocalServer> watcher{&server};
    Inbox inbox{&server};
    QSignalSpy crashed{&server, &OrvIPCLocalServer::crashed};
    QSignalSpy connections{&server, &OrvIPCLocalServer::signalsNewConnection};
};

// Where a relative server name's socket and lock file lie on Unix.
QString socketPath(const QString &name)
{
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
}

const OtherUser &nobody()
{
    return OtherUser::nobody();
}

#define REQUIRE_OTHER_USER()                                                               \
    do {                                                                                   \
        if (!nobody().available())                                                         \
            QSKIP(nobody().whyNot());                                                      \
    } while (false)

} // namespace

class tst_Endpoints : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void messagesBothWays_data();
    void messagesBothWays();
    void burstArrivesCompleteInOrderOnce_data();
    void burstArrivesCompleteInOrderOnce();
    void messageSentBeforeAnyPeer();
    void postAnswered_data();
    void postAnswered();
    void postEndsWhenPeerLeaves();

    void crashedOnceWhenPeerLeaves_data();
    void crashedOnceWhenPeerLeaves();
    void nextPeerServedAfterOneLeft();
    void gonePeerLetGoBeforeNewcomer();
    void secondConcurrentClientRefused_data();
    void secondConcurrentClientRefused();
    void connectionsNeverPending();
    void serverRestartedUnderSameName_data();
    void serverRestartedUnderSameName();

    void peerCredentials_data();
    void peerCredentials();
    void foreignServerRefused_data();
    void foreignServerRefused();
    void foreignServerAcceptedWhenAsked();
    void otherUsersClientTrustsRootServer();

    void stopServer();
    void startServerTwice();
    void liveNameNotTaken_data();
    void liveNameNotTaken();
    void staleSocketCleared_data();
    void staleSocketCleared();
    void plantedLockFileDoesNotBlock_data();
    void plantedLockFileDoesNotBlock();
    void manyServersRaceForOneName();
    void serversComingAndGoingNeverServeTwice();
    void socketOwnerOnlyByDefault();
    void clientWithNoServer();

    void clientDestructionWritesOut();
    void sendHangUpAndGo_data();
    void sendHangUpAndGo();
    void clientDestructionAfterCrashIsPrompt();
    void serverDestructionWritesOut();
    void serverDestroyedAfterEventLoop();

    void innerPostLeavesOuterWaiting_data();
    void innerPostLeavesOuterWaiting();
    void postNeverReturnsEarly_data();
    void postNeverReturnsEarly();
    void flushAgainstPeerThatDoesNotRead();
    void stopServerWithNoPeerTakesNone();
    void idleWaitCostsNoCpu_data();
    void idleWaitCostsNoCpu();
    void departedPeersLeaveNoDescriptors();

    // slots that post, run event loops or delete their endpoint; posts from other threads
    void postTellsEmptyAnswerFromNone_data();
    void postTellsEmptyAnswerFromNone();
    void postFromReceivedSlot_data();
    void postFromReceivedSlot();
    void nestedLoopWhilePeerLeaves_data();
    void nestedLoopWhilePeerLeaves();
    void deleteFromSlot_data();
    void deleteFromSlot();
    void postFromOtherThreads_data();
    void postFromOtherThreads();
    void postFromOtherThreadEnds_data();
    void postFromOtherThreadEnds();
};

void tst_Endpoints::initTestCase()
{
    OrvIPCData::registerMetaType();
}

void tst_Endpoints::messagesBothWays_data()
{
    addSidesData();
}

void tst_Endpoints::messagesBothWays()
{
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("both")), sides.why.constData());
    const std::unique_ptr<Inbox> inbox = sides.inbox();
    PeerProcess *peer = sides.peer.get();

    // peer to us: same type, content and id
    peer->command(QStringLiteral("send greeting hello \u00e9\U0001F600 there"));
    QJsonObject sent;
    QVERIFY(peer->waitFor(QStringLiteral("sent"), &sent));
    QTRY_COMPARE_WITH_TIMEOUT(inbox->contents.size(), 1, 10000);
    QCOMPARE(inbox->types.at(0), QStringLiteral("greeting"));
    QCOMPARE(inbox->contents.at(0), QStringLiteral("hello \u00e9\U0001F600 there"));
    QCOMPARE(QString::fromLatin1(inbox->ids.at(0)), sent.value(QStringLiteral("id")).toString());

    // us to the peer
    const OrvIPCData reply(QStringLiteral("reply"), QStringLiteral("hi back"));
    sides.send(reply);
    QJsonObject got;
    QVERIFY2(peer->waitFor(QStringLiteral("received"), &got), peer->transcript().constData());
    QCOMPARE(got.value(QStringLiteral("type")).toString(), reply.type);
    QCOMPARE(got.value(QStringLiteral("content")).toString(), reply.content);
    QCOMPARE(got.value(QStringLiteral("id")).toString(), QString::fromLatin1(reply.id));
}

void tst_Endpoints::burstArrivesCompleteInOrderOnce_data()
{
    QTest::addColumn<bool>("fromPeer");
    QTest::newRow("peer to server") << true;
    QTest::newRow("server to peer") << false;
}

void tst_Endpoints::burstArrivesCompleteInOrderOnce()
{
    QFETCH(bool, fromPeer);
    const int count = 10000;
    Serving s("burst");
    CONNECT_CLIENT(peer, s.name);

    if (fromPeer) {
        peer->command(QStringLiteral("burst %1").arg(count));
        QTRY_COMPARE_WITH_TIMEOUT(s.inbox.contents.size(), count, 60000);
        QCOMPARE(s.inbox.contents, numbers(count));
        QTest::qWait(100);
        QCOMPARE(s.inbox.contents.size(), count);   // nothing twice
    } else {
        peer->command(QStringLiteral("expect %1").arg(count));
        QVERIFY(peer->waitFor(QStringLiteral("expecting")));
        for (int i = 0; i < count; ++i)
            s.server.send(OrvIPCData(QStringLiteral("burst"), QString::number(i)));
        QCOMPARE(peer->detailOf(QStringLiteral("burst")), QString::number(count));
    }
}

void tst_Endpoints::messageSentBeforeAnyPeer()
{
    const QString name = uniqueSocketName("early");
    OrvIPCLocalServer server;
    server.startServer(name);
    server.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("sent while nobody listened")));
    CONNECT_CLIENT(peer, name);
    QJsonObject got;
    QVERIFY(peer->waitFor(QStringLiteral("received"), &got));
    QCOMPARE(got.value(QStringLiteral("content")).toString(), QStringLiteral("sent while nobody listened"));
}

void tst_Endpoints::postAnswered_data()
{
    addSidesData();
}

void tst_Endpoints::postAnswered()
{
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("post")), sides.why.constData());
    PeerProcess *peer = sides.peer.get();

    // a silent peer: the timed form gives up
    QCOMPARE(sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("unanswered")), 100), QString());
    peer->command(QStringLiteral("echo"));
    QVERIFY(peer->waitFor(QStringLiteral("echoing")));
    QCOMPARE(sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("ping")), -1), QStringLiteral("echo:ping"));
    QCOMPARE(sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("pong")), 10000), QStringLiteral("echo:pong"));
}

void tst_Endpoints::postEndsWhenPeerLeaves()
{
    const QString name = uniqueSocketName("postend");
    OrvIPCLocalServer server;
    server.startServer(name);
    CONNECT_CLIENT(peer, name);
    QSignalSpy crashed(&server, &OrvIPCLocalServer::crashed);
    QTimer::singleShot(100, &server, [&peer] { peer->command(QStringLiteral("disconnect")); });
    const HangGuard guard("post() after the peer left");
    QCOMPARE(server.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("never answered"))), QString());
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
}

void tst_Endpoints::crashedOnceWhenPeerLeaves_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("client disconnects") << QStringLiteral("disconnect");
    QTest::newRow("client killed") << QStringLiteral("kill");
    QTest::newRow("killed in the middle of a frame") << QStringLiteral("half frame");
}

void tst_Endpoints::crashedOnceWhenPeerLeaves()
{
    QFETCH(QString, how);
    Serving s("leave");

    std::unique_ptr<PeerProcess> peer;
    if (how == QLatin1String("half frame")) {
        // the first 60 bytes of a 112-byte frame, then the process dies
        QByteArray frame = QByteArray::fromHex("0000006c0000001e");
        frame += QByteArray(30, 'k');
        frame += QByteArray::fromHex("000000460e000000640065006600610075006c007400");
        peer = startPeer({QStringLiteral("raw"), s.name, QString::fromLatin1(frame.toHex())});
        QVERIFY2(peer->waitFor(QStringLiteral("written")), peer->transcript().constData());
        QTest::qWait(50);   // the bytes reach our socket
        peer->process().kill();
    } else {
        QByteArray why;
        peer = connectClient(s.name, &why);
        QVERIFY2(peer, why.constData());
        if (how == QLatin1String("kill")) {
            peer->process().kill();
        } else {
            peer->command(QStringLiteral("disconnect"));
            QVERIFY(peer->waitFor(QStringLiteral("crashed")));   // the client reports its own end too
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(s.crashed.count(), 1, 10000);
    QTest::qWait(100);
    QCOMPARE(s.crashed.count(), 1);
    QCOMPARE(s.inbox.contents.size(), 0);
}

void tst_Endpoints::nextPeerServedAfterOneLeft()
{
    Serving s("next");

    CONNECT_CLIENT(first, s.name);
    first->command(QStringLiteral("send t one"));
    first->command(QStringLiteral("disconnect"));
    QTRY_COMPARE_WITH_TIMEOUT(s.crashed.count(), 1, 10000);

    CONNECT_CLIENT(second, s.name);
    second->command(QStringLiteral("send t two"));
    second->command(QStringLiteral("send t three"));
    QTRY_COMPARE_WITH_TIMEOUT(s.inbox.contents.size(), 3, 10000);
    QTest::qWait(100);
    QCOMPARE(s.inbox.contents, (QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));

    // and messages reach the new peer
    s.server.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("to the second")));
    QJsonObject got;
    QVERIFY(second->waitFor(QStringLiteral("received"), &got));
    QCOMPARE(got.value(QStringLiteral("content")).toString(), QStringLiteral("to the second"));
}

void tst_Endpoints::gonePeerLetGoBeforeNewcomer()
{
    // The first peer has sent its last message and died, but this process has not yet
    // read its end when the next peer's connection is handled: the first one's message
    // and crashed() come first, then the newcomer is served.
    Serving s("handover");

    CONNECT_CLIENT(first, s.name);
    first->command(QStringLiteral("send t last words"));
    QVERIFY(first->waitFor(QStringLiteral("sent"), nullptr, 10000, false));
    QTest::qSleep(50);   // let the bytes arrive, unread
    first->process().kill();
    QVERIFY(first->waitForExit());

    auto second = startPeer({QStringLiteral("client"), s.name});
    QVERIFY(second->process().waitForStarted(10000));
    // only the listening socket is handled here, not the first peer's (the result says
    // whether a connection is pending in QLocalServer, which ours never are)
    s.server.waitForNewConnection(10000);
    QCOMPARE(s.connections.count(), 2);
    // delivered from the event loop, still ahead of anything from the newcomer
    QTRY_COMPARE_WITH_TIMEOUT(s.crashed.count(), 1, 10000);
    QCOMPARE(s.inbox.contents, QStringList{QStringLiteral("last words")});

    QCOMPARE(second->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
    second->command(QStringLiteral("send t newcomer"));
    QTRY_COMPARE_WITH_TIMEOUT(s.inbox.contents.size(), 2, 10000);
    QCOMPARE(s.inbox.contents.at(1), QStringLiteral("newcomer"));
    QCOMPARE(second->count(QStringLiteral("crashed")), 0);
}

void tst_Endpoints::secondConcurrentClientRefused_data()
{
    QTest::addColumn<bool>("inPost");
    QTest::newRow("first peer silent") << false;
    QTest::newRow("first peer silent, this server waiting in post()") << true;
}

void tst_Endpoints::secondConcurrentClientRefused()
{
    QFETCH(bool, inPost);
    Serving s("second");

    CONNECT_CLIENT(first, s.name);
    std::unique_ptr<PeerProcess> second;
    bool refusedAtOnce = false;
    const auto startSecond = [&] {
        second = startPeer({QStringLiteral("client"), s.name});
        // the second is announced, then closed: its client sees the end at once, well
        // before any of the 30 s waits a stuck connection would end in
        refusedAtOnce = second->waitFor(QStringLiteral("crashed"), nullptr, 5000);
    };
    if (inPost) {
        // the second arrives while we wait for the first's answer, which comes after
        const OrvIPCData question(QStringLiteral("q"), QStringLiteral("still there?"));
        QTimer::singleShot(0, &s.server, [&] {
            startSecond();
            first->command(QStringLiteral("answer %1 yes").arg(QString::fromLatin1(question.id)));
        });
        QCOMPARE(s.server.post(question, 15000), QStringLiteral("yes"));
        QJsonObject asked;
        QVERIFY(first->waitFor(QStringLiteral("received"), &asked));
        QCOMPARE(asked.value(QStringLiteral("content")).toString(), question.content);
    } else {
        startSecond();
    }
    QVERIFY2(refusedAtOnce, second->transcript().constData());
    QCOMPARE(s.connections.count(), 2);
    QCOMPARE(s.crashed.count(), 0);

    // the first peer is still served, each message once
    first->command(QStringLiteral("send t still here"));
    QTRY_COMPARE_WITH_TIMEOUT(s.inbox.contents.size(), 1, 10000);
    s.server.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("for the first")));
    QJsonObject got;
    QVERIFY(first->waitFor(QStringLiteral("received"), &got));
    QCOMPARE(got.value(QStringLiteral("content")).toString(), QStringLiteral("for the first"));
    QTest::qWait(100);
    QCOMPARE(s.inbox.contents.size(), 1);
    QCOMPARE(first->count(QStringLiteral("crashed")), 0);
}

void tst_Endpoints::connectionsNeverPending()
{
    const QString name = uniqueSocketName("pending");
    OrvIPCLocalServer server;
    server.startServer(name);
    QSignalSpy qtNewConnection(&server, &QLocalServer::newConnection);
    QSignalSpy announced(&server, &OrvIPCLocalServer::signalsNewConnection);
    CONNECT_CLIENT(peer, name);
    QTRY_COMPARE_WITH_TIMEOUT(announced.count(), 1, 10000);
    QVERIFY(announced.at(0).at(0).value<quintptr>() > 0);
    QVERIFY(!server.hasPendingConnections());
    QCOMPARE(server.nextPendingConnection(), nullptr);
    QCOMPARE(qtNewConnection.count(), 0);
}

void tst_Endpoints::serverRestartedUnderSameName_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("server quits") << false;
    QTest::newRow("server killed") << true;
}

void tst_Endpoints::serverRestartedUnderSameName()
{
    QFETCH(bool, killed);
    const QString name = uniqueSocketName("restart");
    {
        auto old = startPeer({QStringLiteral("server"), name});
        QCOMPARE(old->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
        OrvIPCLocalClient client(name);
        QCOMPARE(client.state(), QLocalSocket::ConnectedState);
        QSignalSpy crashed(&client, &OrvIPCLocalClient::crashed);
        QVERIFY(old->waitFor(QStringLiteral("connection")));
        if (killed)
            old->process().kill();
        else
            old->command(QStringLiteral("quit"));
        QVERIFY(old->waitForExit());
        QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
    }

    auto restarted = startPeer({QStringLiteral("server"), name});
    QVERIFY2(restarted->detailOf(QStringLiteral("listening")) == QLatin1String("1"),
             restarted->transcript().constData());
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
    Inbox inbox(&client);
    client.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("to the new server")));
    QJsonObject got;
    QVERIFY(restarted->waitFor(QStringLiteral("received"), &got));
    QCOMPARE(got.value(QStringLiteral("content")).toString(), QStringLiteral("to the new server"));
    restarted->command(QStringLiteral("send t to the new client"));
    QTRY_COMPARE_WITH_TIMEOUT(inbox.contents, QStringList{QStringLiteral("to the new client")}, 10000);
    client.disconnectFromServer();
}

void tst_Endpoints::peerCredentials_data()
{
    addSidesData();
}

void tst_Endpoints::peerCredentials()
{
#if defined(Q_OS_UNIX)
    QFETCH(bool, weServe);
    if (weServe) {
        Serving s("cred");
        QCOMPARE(s.server.peerUserId(), qint64(-1));
        CONNECT_CLIENT(peer, s.name);
        QTRY_COMPARE_WITH_TIMEOUT(s.connections.count(), 1, 10000);
        QCOMPARE(s.server.peerUserId(), qint64(::geteuid()));
        QCOMPARE(s.server.peerProcessId(), peer->pid());
        // once the peer has gone, nobody is known
        peer->command(QStringLiteral("disconnect"));
        QTRY_COMPARE_WITH_TIMEOUT(s.crashed.count(), 1, 10000);
        QCOMPARE(s.server.peerUserId(), qint64(-1));
        QCOMPARE(s.server.peerProcessId(), qint64(-1));
    } else {
        const QString name = uniqueSocketName("cred");
        auto peer = startPeer({QStringLiteral("standby"), name});
        QVERIFY(peer->waitFor(QStringLiteral("standby")));
        OrvIPCLocalClient early(name);   // nobody listens yet
        QCOMPARE(early.peerUserId(), qint64(-1));
        QCOMPARE(early.peerProcessId(), qint64(-1));
        peer->command(QStringLiteral("listen"));
        QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
        OrvIPCLocalClient client(name);
        QCOMPARE(client.state(), QLocalSocket::ConnectedState);
        QCOMPARE(client.peerUserId(), qint64(::geteuid()));
        QCOMPARE(client.peerProcessId(), peer->pid());
        client.disconnectFromServer();
    }
#else
    QSKIP("peer credentials are a Unix thing");
#endif
}

void tst_Endpoints::foreignServerRefused_data()
{
    QTest::addColumn<bool>("connectLater");
    QTest::newRow("connection made by the constructor") << false;
    QTest::newRow("connection made later, with something queued") << true;
}

void tst_Endpoints::foreignServerRefused()
{
    // Another user got the name first. The client must not talk to its server: nothing
    // goes either way, the connection ends at once, and the host is told who it was.
    REQUIRE_OTHER_USER();
    QFETCH(bool, connectLater);
    const QString name = uniqueSocketName("foreign");
    auto foreign = nobody().peer({QStringLiteral("server"), name});
    QVERIFY2(foreign->detailOf(QStringLiteral("listening")) == QLatin1String("1"), foreign->transcript().constData());
    const auto cleanup = qScopeGuard([&name] { QLocalServer::removeServer(name); });
    // waits for its first peer, and goes out as soon as one is attached
    foreign->command(QStringLiteral("send bait for whoever connects"));
    QVERIFY(foreign->waitFor(QStringLiteral("sent")));

    std::unique_ptr<OrvIPCLocalClient> client;
    std::unique_ptr<Inbox> inbox;
    std::unique_ptr<QSignalSpy> crashed;
    QList<QLocalSocket::LocalSocketError> errors;
    const auto watch = [&] {
        inbox = std::make_unique<Inbox>(client.get());
        crashed = std::make_unique<QSignalSpy>(client.get(), &OrvIPCLocalClient::crashed);
    };
    if (connectLater) {
        client = std::make_unique<OrvIPCLocalClient>(uniqueSocketName("nobody-here"));
        QCOMPARE(client->state(), QLocalSocket::UnconnectedState);
        watch();
        connect(client.get(), QOverload<QLocalSocket::LocalSocketError>::of(&OrvIPCLocalClient::error), this,
                [&errors](QLocalSocket::LocalSocketError e) { errors << e; });
        client->send(OrvIPCData(QStringLiteral("t"), QStringLiteral("queued before the connection")));
        client->connectToServer(name);
    } else {
        client = std::make_unique<OrvIPCLocalClient>(name);
        watch();
    }
    QCOMPARE(client->state(), QLocalSocket::UnconnectedState);
    QVERIFY2(client->errorString().contains(QStringLiteral("user id %1").arg(nobody().uid())),
             qPrintable(client->errorString()));
    QCOMPARE(client->peerUserId(), nobody().uid());
    QCOMPARE(client->peerProcessId(), foreign->pid());
    if (connectLater)
        QCOMPARE(errors, QList<QLocalSocket::LocalSocketError>{QLocalSocket::SocketAccessError});
    client->send(OrvIPCData(QStringLiteral("t"), QStringLiteral("sent after the refusal")));

    // the foreign server saw a connection come and go, and nothing of ours
    QVERIFY2(foreign->waitFor(QStringLiteral("connection")), foreign->transcript().constData());
    QVERIFY2(foreign->waitFor(QStringLiteral("crashed")), foreign->transcript().constData());
    QTest::qWait(200);
    QCOMPARE(foreign->count(QStringLiteral("received")), 0);
    // and nothing of it reached our host, not even an end of a connection that never stood
    QCOMPARE(inbox->contents, QStringList());
    QCOMPARE(crashed->count(), 0);
    QCOMPARE(client->state(), QLocalSocket::UnconnectedState);
}

void tst_Endpoints::foreignServerAcceptedWhenAsked()
{
    REQUIRE_OTHER_USER();
    const QString name = uniqueSocketName("foreign-ok");
    auto foreign = nobody().peer({QStringLiteral("server"), name});
    QVERIFY2(foreign->detailOf(QStringLiteral("listening")) == QLatin1String("1"), foreign->transcript().constData());
    const auto cleanup = qScopeGuard([&name] { QLocalServer::removeServer(name); });

    OrvIPCLocalClient client(name, OrvIPCLocalClient::AcceptAnyServerUser);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
    QCOMPARE(client.peerUserId(), nobody().uid());
    QCOMPARE(client.peerProcessId(), foreign->pid());
    Inbox inbox(&client);
    client.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("across users, on purpose")));
    QJsonObject got;
    QVERIFY(foreign->waitFor(QStringLiteral("received"), &got));
    QCOMPARE(got.value(QStringLiteral("content")).toString(), QStringLiteral("across users, on purpose"));
    foreign->command(QStringLiteral("send t back"));
    QTRY_COMPARE_WITH_TIMEOUT(inbox.contents, QStringList{QStringLiteral("back")}, 10000);
    client.disconnectFromServer();
}

void tst_Endpoints::otherUsersClientTrustsRootServer()
{
    // a server of root is trusted by every client; ours lets other users in only when
    // asked to, and can tell who they are
    REQUIRE_OTHER_USER();
    const QString name = uniqueSocketName("root-server");
    OrvIPCLocalServer server;
    server.startServer(name, 30, QLocalServer::WorldAccessOption);
    QVERIFY(server.isListening());
    Inbox inbox(&server);
    QSignalSpy announced(&server, &OrvIPCLocalServer::signalsNewConnection);
    auto peer = nobody().peer({QStringLiteral("client"), name});
    QCOMPARE(peer->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
    QTRY_COMPARE_WITH_TIMEOUT(announced.count(), 1, 10000);
    QCOMPARE(server.peerUserId(), nobody().uid());
    QCOMPARE(server.peerProcessId(), peer->pid());
    peer->command(QStringLiteral("send t from nobody"));
    QTRY_COMPARE_WITH_TIMEOUT(inbox.contents, QStringList{QStringLiteral("from nobody")}, 10000);

    // with the default options nobody cannot even connect
    const QString closed = uniqueSocketName("root-only");
    OrvIPCLocalServer ownerOnly;
    ownerOnly.startServer(closed);
    auto shut = nobody().peer({QStringLiteral("client"), closed});
    QCOMPARE(shut->detailOf(QStringLiteral("state")), QStringLiteral("unconnected"));
}

void tst_Endpoints::stopServer()
{
    const QString name = uniqueSocketName("stop");
    OrvIPCLocalServer server;
    server.startServer(name);
    Inbox inbox(&server);
    CONNECT_CLIENT(served, name);

    QSignalSpy announced(&server, &OrvIPCLocalServer::signalsNewConnection);
    QCOMPARE(announced.count(), 0);   // the first peer was announced before the spy
    // a client that connects now waits in the listen queue: we handle no events meanwhile
    auto queued = startPeer({QStringLiteral("client"), name});
    QJsonObject state;
    QVERIFY(queued->waitFor(QStringLiteral("state"), &state, 15000, false));
    QCOMPARE(state.value(QStringLiteral("detail")).toString(), QStringLiteral("connected"));

    server.stopServer();
    // the queued connection still arrives: announced, then closed, never served
    QTRY_COMPARE_WITH_TIMEOUT(announced.count(), 1, 10000);
    QVERIFY2(queued->waitFor(QStringLiteral("crashed")), queued->transcript().constData());
    // and the name is gone for new clients
    auto late = startPeer({QStringLiteral("client"), name});
    QCOMPARE(late->detailOf(QStringLiteral("state")), QStringLiteral("unconnected"));

    served->command(QStringLiteral("send t after stop"));
    QTRY_COMPARE_WITH_TIMEOUT(inbox.contents.size(), 1, 10000);

    // the name is this server's until it is destroyed
    OrvIPCLocalServer other;
    other.startServer(name);
    QVERIFY(!other.isListening());
    QCOMPARE(other.serverError(), QAbstractSocket::AddressInUseError);
}

void tst_Endpoints::startServerTwice()
{
    const QString name = uniqueSocketName("twice");
    const QString otherName = uniqueSocketName("twice-other");
    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY(server.isListening());
    server.startServer(name);
    server.startServer(otherName);
    QVERIFY(server.isListening());
    QCOMPARE(server.serverName(), name);
    QCOMPARE(server.getServerName(), otherName);
    // the socket it listens on is still there for new clients
    CONNECT_CLIENT(peer, name);
}

void tst_Endpoints::liveNameNotTaken_data()
{
    QTest::addColumn<bool>("inThisProcess");
    QTest::addColumn<int>("options");
    QTest::newRow("other process, owner only") << false << int(QLocalServer::UserAccessOption);
    QTest::newRow("other process, no options") << false << int(QLocalServer::NoOptions);
    QTest::newRow("this process, world access") << true << int(QLocalServer::WorldAccessOption);
}

void tst_Endpoints::liveNameNotTaken()
{
    QFETCH(bool, inThisProcess);
    QFETCH(int, options);
    const QString name = uniqueSocketName("live");
    std::unique_ptr<PeerProcess> holderPeer;
    std::unique_ptr<OrvIPCLocalServer> holder;
    if (inThisProcess) {
        holder = std::make_unique<OrvIPCLocalServer>();
        holder->startServer(name);
        QVERIFY(holder->isListening());
    } else {
        holderPeer = startPeer({QStringLiteral("server"), name});
        QCOMPARE(holderPeer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    }

    OrvIPCLocalServer second;
    second.startServer(name, 30, QLocalServer::SocketOptions(options));
    QVERIFY(!second.isListening());
    QCOMPARE(second.serverError(), QAbstractSocket::AddressInUseError);

    // the holder is untouched and reachable
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
    if (holderPeer)
        QVERIFY(holderPeer->waitFor(QStringLiteral("connection")));
    client.disconnectFromServer();   // else its destructor waits for the server to hang up
}

void tst_Endpoints::staleSocketCleared_data()
{
    QTest::addColumn<bool>("companionLivesOn");
    QTest::addColumn<int>("options");
    const int defaults = int(QLocalServer::UserAccessOption);
    QTest::newRow("server killed") << false << defaults;
    // without options Qt binds in place, over nothing but a cleared path
    QTest::newRow("server killed, next one without socket options") << false << int(QLocalServer::NoOptions);
    QTest::newRow("server killed, its companion lives on") << true << defaults;
}

void tst_Endpoints::staleSocketCleared()
{
    // a killed server leaves its socket file and its lock file behind; neither holds
    // the name, also not through a companion that inherited what the server had open
    QFETCH(bool, companionLivesOn);
    QFETCH(int, options);
    const QString name = uniqueSocketName("stale");
    auto dead = startPeer({QStringLiteral("server"), name});
    QCOMPARE(dead->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("companion.pid"));
    qint64 companion = 0;
    const auto cleanup = qScopeGuard([&companion] {
        if (companion > 0)
            ::kill(pid_t(companion), SIGKILL);
    });
    if (companionLivesOn) {
        dead->command(QStringLiteral("spawn ") + pidFile);
        QVERIFY(dead->waitFor(QStringLiteral("spawned")));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, 10000);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        companion = file.readAll().toLongLong();
        QVERIFY(companion > 0);
    }
    dead->process().kill();
    QVERIFY(dead->waitForExit());
    QVERIFY(QFileInfo::exists(socketPath(name)));
    if (companionLivesOn)
        QCOMPARE(::kill(pid_t(companion), 0), 0);   // still there

    OrvIPCLocalServer server;
    server.startServer(name, 30, QLocalServer::SocketOptions(options));
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    CONNECT_CLIENT(peer, name);
}

void tst_Endpoints::plantedLockFileDoesNotBlock_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("byOtherUser");
    QTest::addColumn<bool>("fifo");
    // what a pid-recording lock file holds for a live process (this one): pid, program, host
    const QByteArray livePid = QByteArray::number(QCoreApplication::applicationPid()) + '\n'
        + QCoreApplication::applicationName().toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n';
    const QByteArray garbage = QByteArray("\xff\x00garbage\nnot a pid\n", 20);
    QTest::newRow("this user, pid of a live process") << livePid << false << false;
    QTest::newRow("this user, garbage") << garbage << false << false;
    QTest::newRow("this user, empty") << QByteArray() << false << false;
    QTest::newRow("this user, a FIFO") << QByteArray() << false << true;
    QTest::newRow("other user, pid of a live process") << livePid << true << false;
    QTest::newRow("other user, garbage") << garbage << true << false;
}

void tst_Endpoints::plantedLockFileDoesNotBlock()
{
    // a file under the lock's name that no live process holds never blocks the name,
    // whoever wrote it and whatever it says; once served, the name is held for real
    QFETCH(QByteArray, contents);
    QFETCH(bool, byOtherUser);
    QFETCH(bool, fifo);
    if (byOtherUser)
        REQUIRE_OTHER_USER();
    const QString name = uniqueSocketName("planted");
    const QString lockPath = socketPath(name) + QLatin1String(".lock");
    const auto cleanup = qScopeGuard([&lockPath] { QFile::remove(lockPath); });
    if (fifo) {
#if defined(Q_OS_UNIX)
        QCOMPARE(::mkfifo(QFile::encodeName(lockPath).constData(), 0644), 0);
#else
        QSKIP("FIFOs are a Unix thing");
#endif
    } else if (byOtherUser) {
        QTemporaryDir dir;
        QFile source(dir.filePath(QStringLiteral("contents")));
        QVERIFY(source.open(QIODevice::WriteOnly));
        source.write(contents);
        source.close();
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ExeOther);
        QFile::setPermissions(source.fileName(), QFileDevice::ReadOwner | QFileDevice::ReadOther);
        QVERIFY(nobody().shell(QStringLiteral("cat '%1' > '%2'").arg(source.fileName(), lockPath)));
        QCOMPARE(QFileInfo(lockPath).ownerId(), uint(nobody().uid()));
    } else {
        QFile file(lockPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    CONNECT_CLIENT(peer, name);

    OrvIPCLocalServer second;
    second.startServer(name);
    QVERIFY(!second.isListening());
    QCOMPARE(second.serverError(), QAbstractSocket::AddressInUseError);
}

void tst_Endpoints::manyServersRaceForOneName()
{
    // Several processes start a server under one name at the same moment: exactly one
    // serves, the others are told the name is in use, and when they have gone a client
    // still reaches the one that serves. Every round.
    const int processes = 8;
    const int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        const QString name = uniqueSocketName("race");
        std::vector<std::unique_ptr<PeerProcess>> peers;
        for (int i = 0; i < processes; ++i)
            peers.push_back(startPeer({QStringLiteral("standby"), name}));
        for (const auto &peer : peers)
            QVERIFY2(peer->waitFor(QStringLiteral("standby")), peer->transcript().constData());
        for (const auto &peer : peers)
            peer->command(QStringLiteral("listen"));

        int winner = -1;
        for (int i = 0; i < processes; ++i) {
            QJsonObject event;
            QVERIFY2(peers[i]->waitFor(QStringLiteral("listening"), &event), peers[i]->transcript().constData());
            if (event.value(QStringLiteral("detail")).toString() == QLatin1String("1")) {
                QVERIFY2(winner < 0, qPrintable(QStringLiteral("round %1: two servers listen").arg(round)));
                winner = i;
            } else {
                QCOMPARE(event.value(QStringLiteral("error")).toInt(), int(QAbstractSocket::AddressInUseError));
            }
        }
        QVERIFY2(winner >= 0, qPrintable(QStringLiteral("round %1: no server listens").arg(round)));
        for (int i = 0; i < processes; ++i) {
            if (i == winner)
                continue;
            peers[i]->command(QStringLiteral("quit"));
            QVERIFY(peers[i]->waitForExit());
        }
        OrvIPCLocalClient client(name);
        QVERIFY2(client.state() == QLocalSocket::ConnectedState,
                 qPrintable(QStringLiteral("round %1: the server is unreachable").arg(round)));
        QVERIFY(peers[winner]->waitFor(QStringLiteral("connection")));
        client.disconnectFromServer();
    }
}

void tst_Endpoints::serversComingAndGoingNeverServeTwice()
{
    // Servers under one name start and go as fast as they can, in several processes:
    // a name given up (its lock file removed) is never held by two at once.
    const int processes = 6;
    const QString name = uniqueSocketName("churn");
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("serving"));
    std::vector<std::unique_ptr<PeerProcess>> peers;
    for (int i = 0; i < processes; ++i)
        peers.push_back(startPeer({QStringLiteral("standby"), name}));
    for (const auto &peer : peers)
        QVERIFY2(peer->waitFor(QStringLiteral("standby")), peer->transcript().constData());
    for (const auto &peer : peers)
        peer->command(QStringLiteral("churn 1000 ") + marker);
    int served = 0;
    for (const auto &peer : peers) {
        QJsonObject event;
        QVERIFY2(peer->waitFor(QStringLiteral("churned"), &event, 60000), peer->transcript().constData());
        QCOMPARE(event.value(QStringLiteral("twice")).toInt(), 0);
        served += event.value(QStringLiteral("served")).toInt();
    }
    QVERIFY(served > 0);
}

void tst_Endpoints::socketOwnerOnlyByDefault()
{
#if defined(Q_OS_UNIX)
    OrvIPCLocalServer server;
    server.startServer(uniqueSocketName("mode"));
    QVERIFY(server.isListening());
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(server.fullServerName()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0700);
#else
    QSKIP("socket files are a Unix thing");
#endif
}

void tst_Endpoints::clientWithNoServer()
{
    OrvIPCLocalClient client(uniqueSocketName("nobody"));
    QSignalSpy crashed(&client, &OrvIPCLocalClient::crashed);
    QVERIFY(client.state() != QLocalSocket::ConnectedState);
    const HangGuard guard("post() with no server");
    QCOMPARE(client.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("anyone?"))), QString());
    client.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("queued for nobody")));
    QTest::qWait(50);
    QCOMPARE(crashed.count(), 0);
}

void tst_Endpoints::clientDestructionWritesOut()
{
    // A client destroyed right after sending writes everything out, then waits for the
    // server to end the connection.
    const QString name = uniqueSocketName("clientdtor");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    Inbox inbox(server.get());
    CONNECT_CLIENT(peer, name);
    peer->command(QStringLiteral("burst 3000"));
    peer->command(QStringLiteral("quit"));
    QTRY_COMPARE_WITH_TIMEOUT(inbox.contents.size(), 3000, 30000);
    QCOMPARE(inbox.contents, numbers(3000));
    QCOMPARE(peer->count(QStringLiteral("destroyed")), 0);   // still waiting for us

    server.reset();   // ends the connection: the peer's destructor goes on
    QVERIFY(peer->waitFor(QStringLiteral("crashed")));
    QVERIFY(peer->waitFor(QStringLiteral("destroyed")));
    QVERIFY(peer->waitForExit());
    QCOMPARE(peer->process().exitCode(), 0);
}

void tst_Endpoints::sendHangUpAndGo_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("losesNothing");
    QTest::newRow("disconnectFromServer") << QStringLiteral("disconnect") << true;
    QTest::newRow("close") << QStringLiteral("close") << true;
    // abort() drops what is unwritten: whatever arrives is still a clean prefix
    QTest::newRow("abort") << QStringLiteral("abort") << false;
}

void tst_Endpoints::sendHangUpAndGo()
{
    // send(), the hang-up and the end of the process, back to back
    QFETCH(QString, how);
    QFETCH(bool, losesNothing);
    Serving s("leave");
    CONNECT_CLIENT(peer, s.name);
    peer->command(QStringLiteral("leave 2000 ") + how);
    QTRY_COMPARE_WITH_TIMEOUT(s.crashed.count(), 1, 30000);
    if (losesNothing)
        QCOMPARE(s.inbox.contents, numbers(2000));
    else
        QCOMPARE(s.inbox.contents, numbers(s.inbox.contents.size()));
    QVERIFY(peer->waitForExit());
    QCOMPARE(peer->process().exitCode(), 0);
    const QByteArray complaints = peer->process().readAllStandardError();
    QVERIFY2(complaints.isEmpty(), complaints.constData());
}

void tst_Endpoints::clientDestructionAfterCrashIsPrompt()
{
    const QString name = uniqueSocketName("afterend");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    CONNECT_CLIENT(peer, name);
    server.reset();
    QVERIFY(peer->waitFor(QStringLiteral("crashed")));
    peer->command(QStringLiteral("burst 100"));   // queued on a connection that has ended
    peer->command(QStringLiteral("flush"));
    QCOMPARE(peer->detailOf(QStringLiteral("flushed")), QStringLiteral("0"));   // dropped, not written
    peer->command(QStringLiteral("quit"));
    // well inside the 30 s the destructor would wait for a live peer
    QVERIFY2(peer->waitForExit(), peer->transcript().constData());
    QCOMPARE(peer->count(QStringLiteral("destroyed")), 1);
}

void tst_Endpoints::serverDestructionWritesOut()
{
    // Destroying a server while messages to its peer are still on their way: they are
    // written out, then the peer sees the end.
    const QString name = uniqueSocketName("serverdtor");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    CONNECT_CLIENT(peer, name);
    peer->command(QStringLiteral("expect 5000"));
    QVERIFY(peer->waitFor(QStringLiteral("expecting")));
    for (int i = 0; i < 5000; ++i)
        server->send(OrvIPCData(QStringLiteral("burst"), QString::number(i)));
    server.reset();
    QCOMPARE(peer->detailOf(QStringLiteral("burst")), QStringLiteral("5000"));
    QVERIFY(peer->waitFor(QStringLiteral("crashed")));
}

void tst_Endpoints::serverDestroyedAfterEventLoop()
{
    // The peer's server outlives its event loop and is destroyed at the end of main,
    // with messages still queued for us: they arrive, and the process ends cleanly.
    const QString name = uniqueSocketName("endofmain");
    auto peer = startPeer({QStringLiteral("server"), name});
    QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
    Inbox inbox(&client);
    QSignalSpy crashed(&client, &OrvIPCLocalClient::crashed);
    QVERIFY(peer->waitFor(QStringLiteral("connection")));
    peer->command(QStringLiteral("burst 2000"));
    peer->command(QStringLiteral("quit"));
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 30000);
    QCOMPARE(inbox.contents, numbers(2000));
    QVERIFY(peer->waitForExit());
    QCOMPARE(peer->process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(peer->process().exitCode() == 0, peer->transcript().constData());
}

void tst_Endpoints::innerPostLeavesOuterWaiting_data()
{
    QTest::addColumn<bool>("weServe");
    QTest::addColumn<bool>("innerAnswered");
    QTest::newRow("serving, inner answered") << true << true;
    QTest::newRow("serving, inner timed out") << true << false;
    QTest::newRow("connecting, inner answered") << false << true;
    QTest::newRow("connecting, inner timed out") << false << false;
}

void tst_Endpoints::innerPostLeavesOuterWaiting()
{
    // A post() made from inside another one under the same id ends, answered or timed
    // out, before the outer one's answer comes: the outer one keeps waiting for it.
    QFETCH(bool, weServe);
    QFETCH(bool, innerAnswered);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("nested")), sides.why.constData());
    PeerProcess *peer = sides.peer.get();
    const OrvIPCData outer(QStringLiteral("q"), QStringLiteral("outer"));
    const QString answer = QStringLiteral("answer %1 ").arg(QString::fromLatin1(outer.id));

    QString innerReply = QStringLiteral("not asked");
    QTimer::singleShot(20, [&] {
        OrvIPCData inner(outer);
        inner.content = QStringLiteral("inner");
        if (innerAnswered)
            peer->command(answer + QStringLiteral("for-inner"));
        innerReply = sides.post(inner, innerAnswered ? 10000 : 100);
        // the outer one's answer comes only after the inner one has returned
        peer->command(answer + QStringLiteral("for-outer"));
    });
    const QString outerReply = sides.post(outer, 15000);
    QCOMPARE(innerReply, innerAnswered ? QStringLiteral("for-inner") : QString());
    QCOMPARE(outerReply, QStringLiteral("for-outer"));
}

void tst_Endpoints::postNeverReturnsEarly_data()
{
    QTest::addColumn<bool>("weServe");
    QTest::addColumn<int>("msecs");
    for (bool weServe : {true, false}) {
        for (int msecs : {1, 30, 250}) {
            QTest::addRow("%s, %d ms", weServe ? "serving" : "connecting", msecs) << weServe << msecs;
        }
    }
}

void tst_Endpoints::postNeverReturnsEarly()
{
    // a bound, not a benchmark: a timed-out post() has waited at least its time
    QFETCH(bool, weServe);
    QFETCH(int, msecs);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("early")), sides.why.constData());
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;   // monotonic
        clock.start();
        QCOMPARE(sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("unanswered")), msecs), QString());
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= msecs, qPrintable(QStringLiteral("returned after %1 of %2 ms").arg(elapsed).arg(msecs)));
    }
}

void tst_Endpoints::flushAgainstPeerThatDoesNotRead()
{
#if defined(Q_OS_UNIX)
    // the peer's server stops reading (SIGSTOP): far more than the socket buffers take
    // stays unwritten, and a short flush says so
    const QString name = uniqueSocketName("stopped");
    auto peer = startPeer({QStringLiteral("server"), name});
    QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
    const EndpointWatcher<OrvIPCLocalClient> watcher(&client);
    QVERIFY(peer->waitFor(QStringLiteral("connection")));
    peer->command(QStringLiteral("expect 1000000"));   // quiet: its output is not read meanwhile
    QVERIFY(peer->waitFor(QStringLiteral("expecting")));
    QCOMPARE(::kill(pid_t(peer->pid()), SIGSTOP), 0);
    const QString big(10000, QLatin1Char('x'));
    for (int i = 0; i < 1000; ++i)
        client.send(OrvIPCData(QStringLiteral("burst"), big));
    QVERIFY(!client.waitForBytesWritten(1));
    QVERIFY(!client.waitForBytesWritten(100));

    // reading again: all of it goes
    QCOMPARE(::kill(pid_t(peer->pid()), SIGCONT), 0);
    QVERIFY(client.waitForBytesWritten(30000));
    client.disconnectFromServer();
#else
    QSKIP("stops the peer with SIGSTOP");
#endif
}

void tst_Endpoints::stopServerWithNoPeerTakesNone()
{
    // no peer attached: a connection still arriving after stopServer() is announced and
    // closed like any other, not served as the first peer
    Serving s("stopidle");
    auto queued = startPeer({QStringLiteral("client"), s.name});
    QJsonObject state;
    QVERIFY(queued->waitFor(QStringLiteral("state"), &state, 15000, false));   // we handle no events
    QCOMPARE(state.value(QStringLiteral("detail")).toString(), QStringLiteral("connected"));
    s.server.stopServer();
    QTRY_COMPARE_WITH_TIMEOUT(s.connections.count(), 1, 10000);
    QVERIFY2(queued->waitFor(QStringLiteral("crashed")), queued->transcript().constData());
    auto late = startPeer({QStringLiteral("client"), s.name});
    QCOMPARE(late->detailOf(QStringLiteral("state")), QStringLiteral("unconnected"));
    QCOMPARE(s.connections.count(), 1);
    QCOMPARE(s.crashed.count(), 0);
    QCOMPARE(s.inbox.contents.size(), 0);
}

void tst_Endpoints::idleWaitCostsNoCpu_data()
{
    addSidesData();
}

void tst_Endpoints::idleWaitCostsNoCpu()
{
#if defined(Q_OS_UNIX)
    // after traffic both ways, an idle second must not be spent spinning on a wake-up
    // nobody drains; generous, far above what an idle loop costs
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("idle")), sides.why.constData());
    sides.peer->command(QStringLiteral("echo"));
    QVERIFY(sides.peer->waitFor(QStringLiteral("echoing")));
    for (int i = 0; i < 20; ++i)
        sides.send(OrvIPCData(QStringLiteral("t"), QString::number(i)));
    QCOMPARE(sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("last")), 10000), QStringLiteral("echo:last"));

    const double spent = cpuSecondsOverIdleWait(1000);
    QVERIFY2(spent < 0.3, qPrintable(QStringLiteral("%1 s of CPU in a 1 s idle wait").arg(spent)));
#else
    QSKIP("reads the process CPU clock");
#endif
}

void tst_Endpoints::departedPeersLeaveNoDescriptors()
{
    // 50 peers come and go: what the server kept for each is released
#if defined(Q_OS_LINUX)
    const auto openDescriptors = [] {
        return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
    };
    Serving s("fds");
    const auto comeAndGo = [&s](int n) {
        for (int i = 0; i < n; ++i) {
            const int crashedBefore = s.crashed.count();
            OrvIPCLocalClient client(s.name);
            if (client.state() != QLocalSocket::ConnectedState)
                return false;
            client.disconnectFromServer();
            if (!QTest::qWaitFor([&] { return s.crashed.count() > crashedBefore; }, 10000))
                return false;
        }
        return true;
    };
    QVERIFY(comeAndGo(1));   // whatever the first peer sets up for good
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int baseline = openDescriptors();
    QVERIFY(comeAndGo(50));
    QTRY_VERIFY2_WITH_TIMEOUT(openDescriptors() <= baseline + 4,
                              qPrintable(QStringLiteral("%1 descriptors open, %2 before 50 peers")
                                             .arg(openDescriptors()).arg(baseline)), 10000);
    QCOMPARE(s.connections.count(), 51);
    // the socket objects go too, not only their descriptors (Qt closes those on its own)
    QTRY_VERIFY_WITH_TIMEOUT(s.server.findChildren<QLocalSocket *>().size() <= 1, 10000);
#else
    QSKIP("counts /proc/self/fd");
#endif
}

QTEST_MAIN(tst_Endpoints)
#include "tst_endpoints.moc"

void tst_Endpoints::postTellsEmptyAnswerFromNone_data()
{
    addSidesData();
}

void tst_Endpoints::postTellsEmptyAnswerFromNone()
{
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("answered")), sides.why.constData());
    PeerProcess *peer = sides.peer.get();
    const std::unique_ptr<Inbox> inbox = sides.inbox();

    // no answer: the timeout
    const OrvIPCData unanswered(QStringLiteral("q"), QStringLiteral("anyone?"));
    bool answered = true;
    QCOMPARE(sides.post(unanswered, 100, &answered), QString());
    QVERIFY(!answered);
    // ... and what comes after it is an ordinary message
    peer->command(QStringLiteral("answer %1 late").arg(QString::fromLatin1(unanswered.id)));
    QTRY_COMPARE_WITH_TIMEOUT(inbox->contents, QStringList{QStringLiteral("late")}, 10000);
    QCOMPARE(inbox->ids.value(0), unanswered.id);

    // an empty answer is an answer
    const OrvIPCData question(QStringLiteral("q"), QStringLiteral("say nothing"));
    QTimer::singleShot(0, [&] { peer->command(QStringLiteral("answer %1 ").arg(QString::fromLatin1(question.id))); });
    answered = false;
    QCOMPARE(sides.post(question, 10000, &answered), QString());
    QVERIFY(answered);
    QCOMPARE(inbox->contents.size(), 1);

    // the end of the connection is no answer either
    const OrvIPCData last(QStringLiteral("q"), QStringLiteral("last"));
    QTimer::singleShot(0, [&] { peer->command(QStringLiteral("leave 0")); });
    answered = true;
    QCOMPARE(sides.post(last, 10000, &answered), QString());
    QVERIFY(!answered);
}

void tst_Endpoints::postFromReceivedSlot_data()
{
    addSidesData();
}

void tst_Endpoints::postFromReceivedSlot()
{
    // Answering a message with a question of one's own: the answer comes while the slot
    // that asked is still running.
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("slotpost")), sides.why.constData());
    PeerProcess *peer = sides.peer.get();
    peer->command(QStringLiteral("echo"));
    QVERIFY(peer->waitFor(QStringLiteral("echoing")));

    QStringList replies;
    bool answered = false;
    int asked = 0;
    sides.onReceived([&](const OrvIPCData &m) {
        if (m.content != QLatin1String("echo:start"))
            return;
        ++asked;
        replies << sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("inside")), 5000, &answered);
    });
    sides.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("start")));
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 1, 15000);
    QCOMPARE(asked, 1);
    QCOMPARE(replies.at(0), QStringLiteral("echo:inside"));
    QVERIFY(answered);
}

void tst_Endpoints::nestedLoopWhilePeerLeaves_data()
{
    QTest::addColumn<bool>("weServe");
    QTest::addColumn<bool>("usePost");
    QTest::newRow("serving, post") << true << true;
    QTest::newRow("serving, event loop") << true << false;
    QTest::newRow("connecting, post") << false << true;
    QTest::newRow("connecting, event loop") << false << false;
}

void tst_Endpoints::nestedLoopWhilePeerLeaves()
{
    // The first message's slot waits in an event loop of its own while the rest arrive
    // and the peer hangs up: nothing more is delivered inside the slot (received() is
    // never re-entered), an untimed post() inside ends with the connection, and after
    // the slot every message follows once and in order, then one crashed().
    QFETCH(bool, weServe);
    QFETCH(bool, usePost);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("nestleave")), sides.why.constData());

    QStringList got;
    QStringList atCrash;
    QStringList inSlot;
    int crashed = 0;
    int crashedInSlot = -1;
    bool innerDone = false;
    bool answered = true;
    QString reply = QStringLiteral("not asked");
    sides.onCrashed([&] {
        ++crashed;
        atCrash = got;
    });
    sides.onReceived([&](const OrvIPCData &m) {
        got << m.content;
        if (got.size() != 1)
            return;
        if (usePost) {
            const HangGuard guard("post() in a slot while the peer leaves");
            reply = sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("inner")), -1, &answered);
        } else {
            // long enough for the rest and the end to be read from the socket
            QEventLoop loop;
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (sides.peer->process().state() == QProcess::NotRunning)
                    QTimer::singleShot(200, &loop, &QEventLoop::quit);
            });
            poll.start(20);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        inSlot = got;
        crashedInSlot = crashed;
        innerDone = true;
    });
    sides.peer->command(QStringLiteral("leave 5"));
    QTRY_VERIFY_WITH_TIMEOUT(innerDone, 15000);
    QCOMPARE(inSlot, numbers(1));
    QCOMPARE(crashedInSlot, 0);
    QTRY_COMPARE_WITH_TIMEOUT(crashed, 1, 10000);
    QCOMPARE(atCrash, numbers(5));
    if (usePost) {
        QCOMPARE(reply, QString());
        QVERIFY(!answered);
    }
    QTest::qWait(50);
    QCOMPARE(crashed, 1);
    QCOMPARE(got, numbers(5));
}

void tst_Endpoints::deleteFromSlot_data()
{
    QTest::addColumn<bool>("peerServes");
    QTest::addColumn<bool>("inCrashed");
    QTest::newRow("server, from received") << true << false;
    QTest::newRow("server, from crashed") << true << true;
    QTest::newRow("client, from received") << false << false;
    QTest::newRow("client, from crashed") << false << true;
}

void tst_Endpoints::deleteFromSlot()
{
    // The peer deletes its endpoint from a slot of that endpoint's, with more messages
    // decoded behind the one delivered, or after the end: it must live on unharmed and
    // end cleanly (the peer runs under the sanitizers of this build, or the wrapper).
    QFETCH(bool, peerServes);
    QFETCH(bool, inCrashed);
    Sides sides;
    QVERIFY2(sides.open(!peerServes, uniqueSocketName("delslot")), sides.why.constData());
    PeerProcess *peer = sides.peer.get();
    peer->command(inCrashed ? QStringLiteral("delete-in crashed") : QStringLiteral("delete-in received"));
    QVERIFY(peer->waitFor(QStringLiteral("armed")));

    for (int i = 0; i < 3; ++i)
        sides.send(OrvIPCData(QStringLiteral("t"), QString::number(i)));
    if (inCrashed) {
        if (sides.client) {
            sides.client->disconnectFromServer();
        } else {
            sides.serverWatcher.reset();
            sides.server.reset();   // writes out, then ends the connection
        }
    }
    QJsonObject deleted;
    QVERIFY2(peer->waitFor(QStringLiteral("deleted"), &deleted), peer->transcript().constData());
    if (inCrashed)
        QCOMPARE(peer->count(QStringLiteral("received")), 3);
    else
        QCOMPARE(deleted.value(QStringLiteral("detail")).toString(), QStringLiteral("0"));
    peer->command(QStringLiteral("quit"));
    QVERIFY(peer->waitForExit(30000));
    QVERIFY2(peer->process().exitStatus() == QProcess::NormalExit && peer->process().exitCode() == 0,
             peer->transcript().constData());
}

void tst_Endpoints::postFromOtherThreads_data()
{
    addSidesData();
}

void tst_Endpoints::postFromOtherThreads()
{
    // Threads without an event loop post at once, while this thread posts too: each
    // gets its own answer.
    QFETCH(bool, weServe);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("threadpost")), sides.why.constData());
    sides.peer->command(QStringLiteral("echo"));
    QVERIFY(sides.peer->waitFor(QStringLiteral("echoing")));

    constexpr int threads = 4;
    constexpr int posts = 25;
    std::vector<QStringList> wrong(threads);
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < posts; ++i) {
                const QString content = QStringLiteral("%1/%2").arg(t).arg(i);
                bool answered = false;
                const QString reply = sides.post(OrvIPCData(QStringLiteral("q"), content), 10000, &answered);
                if (!answered || reply != QStringLiteral("echo:") + content)
                    wrong[size_t(t)] << QStringLiteral("%1 -> %2 (%3)").arg(content, reply).arg(answered);
            }
            finished.fetch_add(1);
        });
    }
    QStringList ownReplies;
    for (int i = 0; i < 5; ++i)
        ownReplies << sides.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("own")), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(finished.load(), threads, 30000);
    for (std::thread &w : workers)
        w.join();
    for (const QString &reply : qAsConst(ownReplies))
        QCOMPARE(reply, QStringLiteral("echo:own"));
    for (const QStringList &w : wrong)
        QVERIFY2(w.isEmpty(), qPrintable(w.join(QLatin1String(", "))));
}

void tst_Endpoints::postFromOtherThreadEnds_data()
{
    QTest::addColumn<bool>("weServe");
    QTest::addColumn<QString>("end");
    for (bool weServe : {true, false}) {
        const char *side = weServe ? "serving" : "connecting";
        QTest::newRow(qPrintable(QStringLiteral("%1, timeout").arg(QLatin1String(side)))) << weServe << QStringLiteral("timeout");
        QTest::newRow(qPrintable(QStringLiteral("%1, peer leaves").arg(QLatin1String(side)))) << weServe << QStringLiteral("leave");
        QTest::newRow(qPrintable(QStringLiteral("%1, endpoint destroyed").arg(QLatin1String(side)))) << weServe << QStringLiteral("destroy");
    }
}

void tst_Endpoints::postFromOtherThreadEnds()
{
    // A post() on another thread that gets no answer ends with its timeout, the end of
    // the connection, or the endpoint's destruction, whichever comes first.
    QFETCH(bool, weServe);
    QFETCH(QString, end);
    Sides sides;
    QVERIFY2(sides.open(weServe, uniqueSocketName("threadend")), sides.why.constData());
    if (sides.client)
        sides.client->setShutdownTimeout(500);
    sides.serverWatcher.reset();
    sides.clientWatcher.reset();

    const int msecs = end == QLatin1String("timeout") ? 300 : -1;
    std::atomic<bool> done{false};
    bool answered = true;
    QString reply = QStringLiteral("not returned");
    qint64 waited = -1;
    OrvIPCLocalServer *server = sides.server.get();
    OrvIPCLocalClient *client = sides.client.get();
    std::thread poster([&, server, client] {
        const OrvIPCData question(QStringLiteral("q"), QStringLiteral("unanswered"));
        QElapsedTimer timer;
        timer.start();
        reply = server ? server->post(question, msecs, &answered) : client->post(question, msecs, &answered);
        waited = timer.elapsed();
        done = true;
    });
    // the post is registered and sent once the peer has it
    QTRY_COMPARE_WITH_TIMEOUT(sides.peer->count(QStringLiteral("received")), 1, 10000);
    if (end == QLatin1String("leave")) {
        sides.peer->command(QStringLiteral("leave 0"));
    } else if (end == QLatin1String("destroy")) {
        sides.server.reset();
        sides.client.reset();
    }
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 15000);
    poster.join();
    QCOMPARE(reply, QString());
    QVERIFY(!answered);
    if (msecs >= 0)
        QVERIFY2(waited >= msecs, qPrintable(QString::number(waited)));
}
