// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "PeerProcess.h"
#include "TestNames.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

// Names a server refuses, with a reason a person can read, and the client's error()
// getter beside its error signal; who holds a name, against another process, when the
// server closes, its lock file is deleted, it runs out of descriptors or is started
// with QLocalServer's listen(); and when a server says that its peer is there.

namespace {

// A name whose socket path (in the temporary folder, where a relative name goes)
// takes exactly bytes bytes.
QString nameWithPathBytes(int bytes)
{
    const QString prefix = uniqueSocketName("names") + QLatin1Char('-');
    const int folder = QFile::encodeName(QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/')).size();
    return prefix + QString(bytes - folder - prefix.size(), QLatin1Char('n'));
}

std::unique_ptr<PeerProcess> startPeer(const QStringList &arguments)
{
    return std::make_unique<PeerProcess>(QStringLiteral(ORVIPC_PEER_PATH), arguments);
}

// Where a relative name's socket and lock file lie on Unix.
QString socketPath(const QString &name)
{
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
}

QString lockPath(const QString &name)
{
    return socketPath(name) + QLatin1String(".lock");
}

// Whether a client of this process reaches the server that peer runs: a message it
// sends there arrives.
bool servedBy(PeerProcess &peer, const QString &name, QByteArray *why)
{
    OrvIPCLocalClient client(name);
    const auto hangUp = qScopeGuard([&client] { client.disconnectFromServer(); });
    if (client.state() != QLocalSocket::ConnectedState) {
        *why = "cannot connect: " + client.errorString().toUtf8();
        return false;
    }
    const QString content = uniqueSocketName("hello");
    client.send(OrvIPCData(QStringLiteral("t"), content));
    QJsonObject event;
    while (peer.waitFor(QStringLiteral("received"), &event)) {
        if (event.value(QStringLiteral("content")).toString() == content)
            return true;
    }
    *why = "the message did not arrive:\n" + peer.transcript();
    return false;
}

// The same for a server of this process.
bool servedHere(OrvIPCLocalServer &server, const QString &name)
{
    QSignalSpy received(&server, &OrvIPCLocalServer::received);
    OrvIPCLocalClient client(name);
    const auto hangUp = qScopeGuard([&client] { client.disconnectFromServer(); });
    if (client.state() != QLocalSocket::ConnectedState)
        return false;
    client.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("here")));
    return received.wait(10000) || !received.isEmpty();
}

// the longest socket path that Qt takes here: Qt 6 on Linux keeps one byte more spare
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && defined(Q_OS_LINUX)
constexpr int kLongestPath = 106;
#else
constexpr int kLongestPath = 107;
#endif

} // namespace

class tst_Names : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void errorGetterAndSignal();
    void socketPathLength_data();
    void socketPathLength();
    void abstractNameRefused();

    void closeLetsGoOfTheName_data();
    void closeLetsGoOfTheName();
    void liveServerWithoutLockFileKeepsItsName_data();
    void liveServerWithoutLockFileKeepsItsName();
    void nameSurvivesRunningOutOfDescriptors();
    void listenHoldsTheName_data();
    void listenHoldsTheName();

    void peerConnectedAheadOfItsMessages_data();
    void peerConnectedAheadOfItsMessages();
    void peerConnectedOnlyForServedPeers();
};

void tst_Names::errorGetterAndSignal()
{
    OrvIPCLocalClient lonely(uniqueSocketName("names-nobody"));
    QCOMPARE(lonely.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(lonely.error(), QLocalSocket::ServerNotFoundError);

    const QString name = uniqueSocketName("names");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    QVERIFY(server->isListening());
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);

    // both ways of connecting to the signal reach the endpoint's own
    QList<QLocalSocket::LocalSocketError> byPointer;
    connect(&client, QOverload<QLocalSocket::LocalSocketError>::of(&OrvIPCLocalClient::error), &client,
            [&byPointer](QLocalSocket::LocalSocketError e) { byPointer << e; });
    QSignalSpy byName(&client, SIGNAL(error(QLocalSocket::LocalSocketError)));
    QVERIFY(byName.isValid());

    server.reset();   // the peer goes: Qt reports PeerClosedError
    QTRY_COMPARE_WITH_TIMEOUT(byPointer.size(), 1, 10000);
    QCOMPARE(byPointer.first(), QLocalSocket::PeerClosedError);
    QCOMPARE(byName.count(), 1);
    QCOMPARE(client.error(), QLocalSocket::PeerClosedError);
}

void tst_Names::socketPathLength_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("listens");

    QTest::newRow("longest path") << nameWithPathBytes(kLongestPath) << true;
    QTest::newRow("one byte more") << nameWithPathBytes(kLongestPath + 1) << false;
    QTest::newRow("300 bytes") << nameWithPathBytes(300) << false;
    // an absolute name is its own path
    QTest::newRow("absolute, 200 bytes")
        << QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + QString(200, QLatin1Char('x')) << false;
}

void tst_Names::socketPathLength()
{
#if !defined(Q_OS_UNIX)
    QSKIP("local socket paths are a Unix matter");
#endif
    QFETCH(QString, name);
    QFETCH(bool, listens);
    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY2(server.isListening() == listens, qPrintable(server.errorString()));
    if (listens) {
        OrvIPCLocalClient client(name);
        QCOMPARE(client.state(), QLocalSocket::ConnectedState);
        client.disconnectFromServer();
        return;
    }
    QCOMPARE(server.serverError(), QAbstractSocket::HostNotFoundError);
    QVERIFY2(server.errorString().contains(QLatin1String("too long")), qPrintable(server.errorString()));
    QVERIFY2(server.errorString().contains(QStringLiteral("at most %1").arg(kLongestPath)),
             qPrintable(server.errorString()));

    // a later start with a good name listens and tells Qt's story again
    const QString good = uniqueSocketName("names");
    server.startServer(good);
    QVERIFY(server.isListening());
    QVERIFY(!server.errorString().contains(QLatin1String("too long")));
}

void tst_Names::abstractNameRefused()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 2, 0)
    QSKIP("QLocalServer::AbstractNamespaceOption is Qt 6's");
#else
    // a file of the same name in the temporary folder belongs to someone else
    const QString name = uniqueSocketName("names-abstract");
    const QString unrelated = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
    {
        QFile file(unrelated);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a socket");
    }
    OrvIPCLocalServer server;
    server.startServer(name, 30, QLocalServer::AbstractNamespaceOption);
    QVERIFY(!server.isListening());
    QCOMPARE(server.serverError(), QAbstractSocket::UnsupportedSocketOperationError);
    QVERIFY2(server.errorString().contains(QLatin1String("AbstractNamespaceOption")), qPrintable(server.errorString()));
    server.stopServer();   // nor does stopping what never started

    QFile file(unrelated);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("not a socket"));
    file.close();
    QVERIFY(file.remove());
    QVERIFY(!QFile::exists(unrelated + QLatin1String(".lock")));
#endif
}

void tst_Names::closeLetsGoOfTheName_data()
{
    QTest::addColumn<bool>("throughBase");
    QTest::newRow("close()") << false;
    // QLocalServer::close() is not virtual
    QTest::newRow("close() through QLocalServer") << true;
}

void tst_Names::closeLetsGoOfTheName()
{
    QFETCH(bool, throughBase);
    const QString name = uniqueSocketName("names-close");
    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY(server.isListening());
    if (throughBase) {
        static_cast<QLocalServer &>(server).close();
        // let go of once the event loop has turned
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(lockPath(name)), 5000);
    } else {
        server.close();
        QVERIFY(!QFileInfo::exists(lockPath(name)));
    }
    QVERIFY(!server.isListening());

    // another process takes the name, while this server still exists
    auto other = startPeer({QStringLiteral("standby"), name});
    QVERIFY2(other->waitFor(QStringLiteral("standby")), other->transcript().constData());
    other->command(QStringLiteral("listen"));
    QJsonObject event;
    QVERIFY2(other->waitFor(QStringLiteral("listening"), &event), other->transcript().constData());
    QCOMPARE(event.value(QStringLiteral("detail")).toString(), QStringLiteral("1"));
    QByteArray why;
    QVERIFY2(servedBy(*other, name, &why), why.constData());
}

void tst_Names::liveServerWithoutLockFileKeepsItsName_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("options");
    QTest::newRow("startServer, owner only") << false << int(QLocalServer::UserAccessOption);
    // without options Qt binds in place
    QTest::newRow("startServer, no options") << false << int(QLocalServer::NoOptions);
    // a server that never listened under the name, stopped
    QTest::newRow("stopServer") << true << 0;
}

void tst_Names::liveServerWithoutLockFileKeepsItsName()
{
    // a cleaner of the temporary folder deletes the lock file of a server that lives on:
    // the next server wins a fresh lock, yet the name is still taken
    QFETCH(bool, stop);
    QFETCH(int, options);
    const QString name = uniqueSocketName("names-unlocked");
    auto holder = startPeer({QStringLiteral("server"), name});
    QCOMPARE(holder->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    QVERIFY(QFile::remove(lockPath(name)));

    OrvIPCLocalServer second;
    if (stop) {
        second.setServerName(name);
        second.stopServer();
    } else {
        second.startServer(name, 30, QLocalServer::SocketOptions(options));
        QVERIFY(!second.isListening());
        QCOMPARE(second.serverError(), QAbstractSocket::AddressInUseError);
    }
    QVERIFY(QFileInfo::exists(socketPath(name)));
    QByteArray why;
    QVERIFY2(servedBy(*holder, name, &why), why.constData());
}

void tst_Names::nameSurvivesRunningOutOfDescriptors()
{
#if !defined(Q_OS_UNIX)
    QSKIP("descriptor limits are a Unix matter");
#endif
    // A server whose process has no descriptor left when a client connects: its
    // accept() fails, and Qt closes the listening socket and deletes its file.
    const QString name = uniqueSocketName("names-emfile");
    auto server = startPeer({QStringLiteral("server"), name});
    QCOMPARE(server->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    server->command(QStringLiteral("exhaust"));
    QJsonObject event;
    QVERIFY2(server->waitFor(QStringLiteral("exhausted"), &event), server->transcript().constData());
    QVERIFY(event.value(QStringLiteral("emfile")).toBool());
    {
        // the kernel takes the connection; the server cannot, and it is dropped
        OrvIPCLocalClient turnedAway(name);
        QTRY_COMPARE_WITH_TIMEOUT(turnedAway.state(), QLocalSocket::UnconnectedState, 10000);
    }
    server->command(QStringLiteral("replenish"));
    QVERIFY2(server->waitFor(QStringLiteral("replenished")), server->transcript().constData());

    // with descriptors to spare again, the same server serves the name
    QByteArray why;
    QVERIFY2(servedBy(*server, name, &why), why.constData());
    OrvIPCLocalServer second;
    second.startServer(name);
    QVERIFY(!second.isListening());
    QCOMPARE(second.serverError(), QAbstractSocket::AddressInUseError);
}

void tst_Names::listenHoldsTheName_data()
{
    // who had the name before: nobody, a live server or a killed one (its socket left)
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("options");
    const int ownerOnly = int(QLocalServer::UserAccessOption);
    const int none = int(QLocalServer::NoOptions);
    QTest::newRow("nobody, then a server in another process") << QStringLiteral("nobody") << none;
    QTest::newRow("a live server, owner only") << QStringLiteral("live") << ownerOnly;
    QTest::newRow("a live server, no options") << QStringLiteral("live") << none;
    QTest::newRow("a killed server, no options") << QStringLiteral("killed") << none;
}

void tst_Names::listenHoldsTheName()
{
    // QLocalServer's own listen(), called on the server, holds and respects the name as
    // startServer() does, with the options set on the server
    QFETCH(QString, before);
    QFETCH(int, options);
    const QString name = uniqueSocketName("names-listen");
    std::unique_ptr<PeerProcess> holder;
    if (before != QLatin1String("nobody")) {
        holder = startPeer({QStringLiteral("server"), name});
        QCOMPARE(holder->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
        if (before == QLatin1String("killed")) {
            holder->process().kill();
            QVERIFY(holder->waitForExit());
            holder.reset();
            QVERIFY(QFileInfo::exists(socketPath(name)));
        }
    }
    OrvIPCLocalServer server;
    server.setSocketOptions(QLocalServer::SocketOptions(options));
    QByteArray why;
    if (holder) {
        QVERIFY(!server.listen(name));
        QCOMPARE(server.serverError(), QAbstractSocket::AddressInUseError);
        QVERIFY2(servedBy(*holder, name, &why), why.constData());
        return;
    }
    QVERIFY2(server.listen(name), qPrintable(server.errorString()));
    QVERIFY(QFileInfo::exists(lockPath(name)));
    QTest::ignoreMessage(QtWarningMsg, "QLocalServer::listen() called when already listening");
    QVERIFY(!server.listen(name));   // as QLocalServer: once is enough
    QCOMPARE(server.serverName(), name);
    if (before == QLatin1String("nobody")) {
        auto other = startPeer({QStringLiteral("server"), name});
        QJsonObject event;
        QVERIFY2(other->waitFor(QStringLiteral("listening"), &event), other->transcript().constData());
        QCOMPARE(event.value(QStringLiteral("detail")).toString(), QStringLiteral("0"));
        QCOMPARE(event.value(QStringLiteral("error")).toInt(), int(QAbstractSocket::AddressInUseError));
    }
    QVERIFY(servedHere(server, name));
}

void tst_Names::peerConnectedAheadOfItsMessages_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("sends at once") << QStringLiteral("send t first")
                                   << QStringList{QStringLiteral("connected"), QStringLiteral("received first")};
    QTest::newRow("sends and leaves at once")
        << QStringLiteral("leave 3")
        << QStringList{QStringLiteral("connected"), QStringLiteral("received 0"), QStringLiteral("received 1"),
                       QStringLiteral("received 2"), QStringLiteral("crashed")};
}

void tst_Names::peerConnectedAheadOfItsMessages()
{
    QFETCH(QString, command);
    QFETCH(QStringList, expected);
    const QString name = uniqueSocketName("names-peer");
    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY(server.isListening());
    QStringList events;
    qint64 pidInside = 0;
    connect(&server, &OrvIPCLocalServer::peerConnected, &server, [&] {
        events << QStringLiteral("connected");
        pidInside = server.peerProcessId();
    });
    connect(&server, &OrvIPCLocalServer::received, &server,
            [&events](const OrvIPCData &m) { events << QStringLiteral("received ") + m.content; });
    connect(&server, &OrvIPCLocalServer::crashed, &server, [&events] { events << QStringLiteral("crashed"); });

    auto peer = startPeer({QStringLiteral("client"), name});
    QVERIFY(peer->process().waitForStarted(10000));
    const qint64 pid = peer->pid();
    // on its stdin before it has even connected: it runs as soon as the connection stands
    peer->command(command);
    QTRY_VERIFY2_WITH_TIMEOUT(events.size() >= expected.size(), qPrintable(events.join(QLatin1String(", "))), 10000);
    QCOMPARE(events, expected);
    QCOMPARE(pidInside, pid);
}

void tst_Names::peerConnectedOnlyForServedPeers()
{
    // a connection that arrives while a peer is served is announced, and closed
    const QString name = uniqueSocketName("names-peer");
    OrvIPCLocalServer server;
    server.startServer(name);
    QSignalSpy connected(&server, &OrvIPCLocalServer::peerConnected);
    QSignalSpy announced(&server, &OrvIPCLocalServer::signalsNewConnection);
    auto served = startPeer({QStringLiteral("client"), name});
    QCOMPARE(served->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);

    auto second = startPeer({QStringLiteral("client"), name});
    QVERIFY2(second->waitFor(QStringLiteral("crashed")), second->transcript().constData());
    QCOMPARE(announced.count(), 2);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(server.peerProcessId(), served->pid());
}

QTEST_MAIN(tst_Names)
#include "tst_names.moc"
