// SPDX-License-Identifier: MIT
// The frame limit across two real processes: a hostile peer writes raw bytes, the endpoint
// under a limit refuses what breaks it and ends the connection.
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "Digest.h"
#include "EndpointWatcher.h"
#include "PeerProcess.h"
#include "TestNames.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDataStream>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QtEndian>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtTest/QtTest>

#include <dlfcn.h>

#include <limits>
#include <memory>

namespace {

std::unique_ptr<PeerProcess> startPeer(const QStringList &arguments)
{
    return std::make_unique<PeerProcess>(QStringLiteral(ORVIPC_PEER_PATH), arguments);
}

// A frame as any writer of the wire format makes it, with its length word replaced when
// lengthWord is given.
QByteArray frameOf(const OrvIPCData &message, qint64 lengthWord = -2)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out << QStringLiteral("AnyKeyWillDo...") << message.serialization();
    QByteArray frame(4, '\0');
    qToBigEndian<qint32>(lengthWord == -2 ? qint32(body.size()) : qint32(lengthWord), frame.data());
    return frame + body;
}

QByteArray frameOf(const QString &content, qint64 lengthWord = -2)
{
    return frameOf(OrvIPCData(QStringLiteral("t"), content), lengthWord);
}

// The peer as the client endpoint, and this process's plain socket that writes to it.
struct RawWriter
{
    QLocalServer raw;
    std::unique_ptr<PeerProcess> peer;
    std::unique_ptr<QLocalSocket> socket;

    bool open(const QString &name)
    {
        if (!raw.listen(name))
            return false;
        peer = startPeer({QStringLiteral("client"), name});
        if (peer->detailOf(QStringLiteral("state")) != QLatin1String("connected"))
            return false;
        if (!raw.hasPendingConnections() && !raw.waitForNewConnection(10000))
            return false;
        socket.reset(raw.nextPendingConnection());
        return socket != nullptr;
    }
};

constexpr int NoError = -100;

// g_main_context_iteration() of the GLib this Qt runs its events on; null where it does not.
using Iterate = int (*)(void *context, int mayBlock);
Iterate glibIteration()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
        return nullptr;
    return reinterpret_cast<Iterate>(dlsym(RTLD_DEFAULT, "g_main_context_iteration"));
}

// Runs this thread's events until done() or 10 s have passed: in Qt's own loop, or as a
// native GLib loop that the application runs on Qt's main context (a platform dialog
// does), where no Qt event loop says it is awake.
template <typename Done>
bool runUntil(Done done, bool native)
{
    if (!native)
        return QTest::qWaitFor(done, 10000);
    const Iterate iterate = glibIteration();
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&expired] { expired = true; });
    deadline.start(10000);
    while (!done() && !expired)
        iterate(nullptr, 1);
    return done();
}

// The "detail" (or, for received, the "content") of every event ev the peer reported.
QStringList eventsOf(PeerProcess &peer, const char *ev)
{
    const QString key = QLatin1String(ev) == QLatin1String("received") ? QStringLiteral("content")
                                                                        : QStringLiteral("detail");
    QStringList out;
    for (const QByteArray &line : peer.standardOutput().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value(QStringLiteral("ev")).toString() == QLatin1String(ev))
            out << event.value(key).toString();
    }
    return out;
}

} // namespace

class tst_Limits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusedFrameEndsConnection_data();
    void refusedFrameEndsConnection();
    void largeFramesOfEveryShape_data();
    void largeFramesOfEveryShape();
    void refusalFollowsEarlierFrames_data();
    void refusalFollowsEarlierFrames();
};

// "first" always goes ahead of the frame under test; "last" behind it, which arrives only
// when that frame is accepted.
void tst_Limits::refusedFrameEndsConnection_data()
{
    QTest::addColumn<bool>("weServe");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("expectedError");   // NoError: the connection stands
    QTest::addColumn<QStringList>("delivered");

    const QByteArray good = frameOf(QStringLiteral("second"));
    const qint64 goodLength = good.size() - 4;
    const QStringList onlyFirst{QStringLiteral("first")};
    const QStringList all{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("last")};
    for (bool weServe : {true, false}) {
        const char *side = weServe ? "server" : "client";
        QTest::addRow("%s: length word above the limit", side)
            << weServe << goodLength - 1 << good << int(QLocalSocket::DatagramTooLargeError) << onlyFirst;
        QTest::addRow("%s: INT32_MAX", side)
            << weServe << qint64(1000) << frameOf(QStringLiteral("x"), std::numeric_limits<qint32>::max())
            << int(QLocalSocket::DatagramTooLargeError) << onlyFirst;
        QTest::addRow("%s: negative", side)
            << weServe << qint64(1000) << frameOf(QStringLiteral("x"), -1) << int(QLocalSocket::UnknownSocketError) << onlyFirst;
        QTest::addRow("%s: 0", side)
            << weServe << qint64(1000) << frameOf(QStringLiteral("x"), 0) << int(QLocalSocket::UnknownSocketError) << onlyFirst;
        QTest::addRow("%s: key and payload short of the length word", side)
            << weServe << qint64(1000) << frameOf(QStringLiteral("x"), goodLength + 1) + QByteArray(1, '\0')
            << int(QLocalSocket::UnknownSocketError) << onlyFirst;
        QTest::addRow("%s: a frame of exactly the limit", side)
            << weServe << goodLength << good << NoError << all;
        // only the length word and what follows it here: the test never holds 2 GiB.
        // A Qt 5 QByteArray cannot take such a frame whole, so a limit of 4 GiB refuses
        // it as one of its own would; Qt 6 waits for the bytes.
        QTest::addRow("%s: 2 GiB - 16 under a limit of 4 GiB", side)
            << weServe << (qint64(4) << 30) << frameOf(QStringLiteral("x"), 2147483632)
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
            << int(QLocalSocket::DatagramTooLargeError)
#else
            << NoError
#endif
            << onlyFirst;
        QTest::addRow("%s: no limit, INT32_MAX waits as it always did", side)
            << weServe << qint64(0) << frameOf(QStringLiteral("x"), std::numeric_limits<qint32>::max())
            << NoError << onlyFirst;
    }
}

void tst_Limits::refusedFrameEndsConnection()
{
    QFETCH(bool, weServe);
    QFETCH(qint64, limit);
    QFETCH(QByteArray, frame);
    QFETCH(int, expectedError);
    QFETCH(QStringList, delivered);
    const QByteArray bytes = frameOf(QStringLiteral("first")) + frame + frameOf(QStringLiteral("last"));
    const QString name = uniqueSocketName("limits");
    const bool refused = expectedError != NoError;

    if (weServe) {
        OrvIPCLocalServer server;
        server.setMaxFrameSize(limit);
        QCOMPARE(server.maxFrameSize(), limit);
        server.startServer(name);
        EndpointWatcher<OrvIPCLocalServer> watcher(&server);
        QStringList received;
        QList<int> errors;
        connect(&server, &OrvIPCLocalServer::received, &server,
                [&received](const OrvIPCData &m) { received << m.content; });
        connect(&server, &OrvIPCLocalServer::error, &server,
                [&errors](QLocalSocket::LocalSocketError e) { errors << int(e); });
        QSignalSpy crashed(&server, &OrvIPCLocalServer::crashed);

        auto hostile = startPeer({QStringLiteral("raw"), name, QString::fromLatin1(bytes.toHex())});
        QVERIFY2(hostile->waitFor(QStringLiteral("written")), hostile->transcript().constData());
        if (refused) {
            QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
            QCOMPARE(errors, QList<int>{expectedError});
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(received.size(), delivered.size(), 10000);
            hostile->process().kill();   // the end of this connection, as for any peer
            QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
            QVERIFY(!errors.contains(int(QLocalSocket::DatagramTooLargeError)));
            QVERIFY(!errors.contains(int(QLocalSocket::UnknownSocketError)));
        }
        QCOMPARE(received, delivered);
        QCOMPARE(crashed.count(), 1);

        // the server goes on serving the next peer, under the same limit
        auto next = startPeer({QStringLiteral("client"), name});
        QCOMPARE(next->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
        next->command(QStringLiteral("send t next"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), delivered.size() + 1, 10000);
        QCOMPARE(received.last(), QStringLiteral("next"));
        return;
    }

    // the peer is the client endpoint under the limit; this process writes raw bytes
    RawWriter writer;
    QVERIFY(writer.open(name));
    PeerProcess *peer = writer.peer.get();
    QLocalSocket *socket = writer.socket.get();
    peer->command(QStringLiteral("limit %1").arg(limit));
    QVERIFY(peer->waitFor(QStringLiteral("limited")));
    socket->write(bytes);
    QVERIFY(socket->waitForBytesWritten(10000));

    if (refused) {
        QVERIFY2(peer->waitFor(QStringLiteral("crashed")), peer->transcript().constData());
        // the client hung up on us
        QVERIFY(socket->state() == QLocalSocket::UnconnectedState || socket->waitForDisconnected(10000));
        QCOMPARE(eventsOf(*peer, "error"), QStringList{QString::number(expectedError)});
    } else {
        for (int i = 0; i < delivered.size(); ++i)
            QVERIFY2(peer->waitFor(QStringLiteral("received")), peer->transcript().constData());
        socket->abort();
        QVERIFY2(peer->waitFor(QStringLiteral("crashed")), peer->transcript().constData());
        const QStringList errors = eventsOf(*peer, "error");
        QVERIFY(!errors.contains(QString::number(int(QLocalSocket::DatagramTooLargeError))));
        QVERIFY(!errors.contains(QString::number(int(QLocalSocket::UnknownSocketError))));
    }
    QCOMPARE(eventsOf(*peer, "received"), delivered);
    QCOMPARE(peer->count(QStringLiteral("crashed")), 1);
}

void tst_Limits::largeFramesOfEveryShape_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::newRow("no limit") << qint64(0);
    QTest::newRow("under a limit") << qint64(8 << 20);
}

void tst_Limits::largeFramesOfEveryShape()
{
    // A large content is read as it arrives, under a bounded read buffer; a large frame
    // whose fields ahead of the content are long is read whole, which needs the bound
    // gone again. Mixed, every message arrives intact and in order.
    QFETCH(qint64, limit);
    QList<OrvIPCData> messages;
    for (int i = 0; i < 3; ++i)
        messages.append(OrvIPCData(QStringLiteral("digest"), patternedText(1 << 20, i)));
    messages[1].id = QByteArray(5000, 'i');
    messages.append(OrvIPCData(QStringLiteral("digest"), QStringLiteral("small")));
    QByteArray bytes;
    QCryptographicHash expected(QCryptographicHash::Sha1);
    for (const OrvIPCData &m : qAsConst(messages)) {
        bytes += frameOf(m);
        addToDigest(expected, m.content);
    }

    RawWriter writer;
    QVERIFY(writer.open(uniqueSocketName("shapes")));
    PeerProcess *peer = writer.peer.get();
    QLocalSocket *socket = writer.socket.get();
    if (limit > 0) {
        peer->command(QStringLiteral("limit %1").arg(limit));
        QVERIFY(peer->waitFor(QStringLiteral("limited")));
    }
    peer->command(QStringLiteral("digest %1").arg(messages.size()));
    QVERIFY(peer->waitFor(QStringLiteral("digesting")));
    socket->write(bytes);
    QVERIFY(socket->waitForBytesWritten(10000));
    QJsonObject digest;
    QVERIFY2(peer->waitFor(QStringLiteral("digest"), &digest, 20000), peer->transcript().right(2000).constData());
    QCOMPARE(digest.value(QStringLiteral("detail")).toString(), QString::fromLatin1(expected.result().toHex()));
    QCOMPARE(peer->count(QStringLiteral("crashed")), 0);
}

void tst_Limits::refusalFollowsEarlierFrames_data()
{
    QTest::addColumn<bool>("native");
    QTest::newRow("Qt's event loop") << false;
    QTest::newRow("a native GLib loop") << true;
}

void tst_Limits::refusalFollowsEarlierFrames()
{
    // What came before a refused frame is delivered before the refusal is told, and
    // delivery goes on whichever loop runs the thread's events.
    QFETCH(bool, native);
    if (native && !glibIteration())
        QSKIP("this Qt does not run its events on GLib");
    const QString name = uniqueSocketName("refusal-order");
    OrvIPCLocalServer server;
    server.setMaxFrameSize(1000);
    server.startServer(name);
    QStringList events;
    connect(&server, &OrvIPCLocalServer::received, &server,
            [&events](const OrvIPCData &m) { events << QStringLiteral("received ") + m.content; });
    connect(&server, &OrvIPCLocalServer::error, &server,
            [&events](QLocalSocket::LocalSocketError e) { events << QStringLiteral("error %1").arg(int(e)); });
    connect(&server, &OrvIPCLocalServer::crashed, &server, [&events] { events << QStringLiteral("crashed"); });

    const QByteArray bytes = frameOf(QStringLiteral("first")) + frameOf(QStringLiteral("second"))
        + frameOf(QStringLiteral("x"), 5000) + frameOf(QStringLiteral("last"));
    auto hostile = startPeer({QStringLiteral("raw"), name, QString::fromLatin1(bytes.toHex())});
    // the bytes wait in the system until the loop under test runs
    QVERIFY2(hostile->waitFor(QStringLiteral("written"), nullptr, 15000, false), hostile->transcript().constData());
    runUntil([&events] { return events.contains(QStringLiteral("crashed")); }, native);
    QCOMPARE(events, (QStringList{QStringLiteral("received first"), QStringLiteral("received second"),
                                  QStringLiteral("error %1").arg(int(QLocalSocket::DatagramTooLargeError)),
                                  QStringLiteral("crashed")}));
}

QTEST_MAIN(tst_Limits)
#include "tst_limits.moc"
