// SPDX-License-Identifier: MIT
// The sending side of both endpoints across two processes: what waitForBytesWritten()
// promises, the send queue's count and its queueDrained() signal, endpoints moved to
// another thread, and a client connected again after its connection ended. Sending
// takes two paths, written at once on the endpoint's thread or through the sender
// thread from any other; the tests run on both wherever they can differ.
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "MixedSizes.h"
#include "PeerProcess.h"
#include "ProcessCpu.h"
#include "SendPaths.h"
#include "TestNames.h"

#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#if defined(Q_OS_UNIX)
#  include <ctime>
#endif

namespace {

std::unique_ptr<PeerProcess> startPeer(const QStringList &arguments)
{
    return std::make_unique<PeerProcess>(QStringLiteral(ORVIPC_PEER_PATH), arguments);
}

// Every warning (and worse) logged while it exists, from any thread; passed on to the
// handler before it, so that they still show.
class MessageLog
{
public:
    MessageLog()
    {
        s_log.store(this);
        m_previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(m_previous);
        s_log.store(nullptr);
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    // "category: text" of each, or only those of category
    QStringList warnings(const QString &category = QString()) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList out;
        for (const QString &line : m_lines) {
            if (category.isEmpty() || line.startsWith(category + QLatin1String(": ")))
                out << line;
        }
        return out;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        MessageLog *log = s_log.load();
        if (!log)
            return;
        if (type != QtDebugMsg && type != QtInfoMsg) {
            std::lock_guard<std::mutex> lock(log->m_mutex);
            log->m_lines << QLatin1String(context.category ? context.category : "default")
                                + QLatin1String(": ") + text;
        }
        if (log->m_previous)
            log->m_previous(type, context, text);
    }

    static std::atomic<MessageLog *> s_log;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

std::atomic<MessageLog *> MessageLog::s_log{nullptr};

// one table for the tests that run on either endpoint
void addSidesData()
{
    QTest::addColumn<bool>("weServe");
    QTest::newRow("server") << true;
    QTest::newRow("client") << false;
}


// One endpoint of ours connected to the peer process: we serve and it connects, or the
// other way round; what is asked of "the endpoint" goes to whichever is ours.
struct Link
{
    std::unique_ptr<OrvIPCLocalServer> server;
    std::unique_ptr<OrvIPCLocalClient> client;
    std::unique_ptr<PeerProcess> peer;
    QByteArray why;

    bool open(bool weServe, const QString &name)
    {
        if (weServe) {
            server = std::make_unique<OrvIPCLocalServer>();
            server->startServer(name);
            if (!server->isListening()) {
                why = server->errorString().toUtf8();
                return false;
            }
            QSignalSpy connections(server.get(), &OrvIPCLocalServer::signalsNewConnection);
            peer = startPeer({QStringLiteral("client"), name});
            if (peer->detailOf(QStringLiteral("state")) != QLatin1String("connected")
                || !(connections.count() > 0 || connections.wait(10000))) {
                why = peer->transcript();
                return false;
            }
            return true;
        }
        peer = startPeer({QStringLiteral("server"), name});
        if (peer->detailOf(QStringLiteral("listening")) != QLatin1String("1")) {
            why = peer->transcript();
            return false;
        }
        client = std::make_unique<OrvIPCLocalClient>(name);
        if (client->state() != QLocalSocket::ConnectedState || !peer->waitFor(QStringLiteral("connection"))) {
            why = "not connected: " + client->errorString().toUtf8();
            return false;
        }
        return true;
    }
    // any thread
    void send(const OrvIPCData &m)
    {
        if (server)
            server->send(m);
        else
            client->send(m);
    }
    qint64 queuedMessages() const { return server ? server->queuedMessages() : client->queuedMessages(); }
    bool waitForBytesWritten(int msecs)
    {
        return server ? server->waitForBytesWritten(msecs) : client->waitForBytesWritten(msecs);
    }
};

} // namespace

class tst_Sending : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void writeAllMeansAll_data();
    void writeAllMeansAll();
    void flushCoversEverySend_data();
    void flushCoversEverySend();
    void idleAfterSendingCostsNoCpu_data();
    void idleAfterSendingCostsNoCpu();
    void queueWaitsForAPeer_data();
    void queueWaitsForAPeer();
    void stalledPeerKeepsMessagesCounted_data();
    void stalledPeerKeepsMessagesCounted();
    void highWaterMarkPattern_data();
    void highWaterMarkPattern();
    void mixedSizesSwitchWritePaths_data();
    void mixedSizesSwitchWritePaths();
    void bytesWrittenComesFromTheEventLoop_data();
    void bytesWrittenComesFromTheEventLoop();

    void movedEndpointsKeepWorking();
    void movedClientPostsFirstThing();

    void endedClientWarnsOnceWhenConnectedAgain();
};

void tst_Sending::initTestCase()
{
    OrvIPCData::registerMetaType();
}

void tst_Sending::writeAllMeansAll_data()
{
    // sent on the endpoint's thread, messages go to the socket at once; from another,
    // through the sender thread and its batches
    QTest::addColumn<bool>("peerServes");
    QTest::addColumn<bool>("fromThread");
    QTest::newRow("client") << false << false;
    QTest::newRow("server") << true << false;
    QTest::newRow("client, sent from a thread") << false << true;
    QTest::newRow("server, sent from a thread") << true << true;
}

void tst_Sending::writeAllMeansAll()
{
    // The peer sends, waits with waitForBytesWritten(-1) and exits at once: what is not
    // in the system by then never arrives.
    QFETCH(bool, peerServes);
    QFETCH(bool, fromThread);
    const int count = 20000;
    const int chars = 2000;
    const QString name = uniqueSocketName("writeall");
    std::unique_ptr<OrvIPCLocalServer> server;
    std::unique_ptr<OrvIPCLocalClient> client;
    std::unique_ptr<PeerProcess> peer;
    int arrived = 0;
    int outOfOrder = 0;
    const auto tally = [&arrived, &outOfOrder](const OrvIPCData &m) {
        if (!m.content.startsWith(QString::number(arrived) + QLatin1Char(':')))
            ++outOfOrder;
        ++arrived;
    };
    std::unique_ptr<QSignalSpy> ended;
    if (peerServes) {
        peer = startPeer({QStringLiteral("server"), name});
        QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
        client = std::make_unique<OrvIPCLocalClient>(name);
        QCOMPARE(client->state(), QLocalSocket::ConnectedState);
        connect(client.get(), &OrvIPCLocalClient::received, client.get(), tally);
        ended = std::make_unique<QSignalSpy>(client.get(), &OrvIPCLocalClient::crashed);
        QVERIFY(peer->waitFor(QStringLiteral("connection")));
    } else {
        server = std::make_unique<OrvIPCLocalServer>();
        server->startServer(name);
        QVERIFY(server->isListening());
        connect(server.get(), &OrvIPCLocalServer::received, server.get(), tally);
        ended = std::make_unique<QSignalSpy>(server.get(), &OrvIPCLocalServer::crashed);
        peer = startPeer({QStringLiteral("client"), name});
        QCOMPARE(peer->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
    }

    peer->command(QStringLiteral("bulk %1 %2%3").arg(count).arg(chars).arg(fromThread ? QLatin1String(" thread") : QLatin1String("")));
    QJsonObject bulked;
    QVERIFY2(peer->waitFor(QStringLiteral("bulked"), &bulked, 60000), peer->transcript().constData());
    QCOMPARE(bulked.value(QStringLiteral("detail")).toString(), QStringLiteral("1"));
    // the peer is gone: everything it wrote is read before the end is noticed
    QVERIFY(ended->count() > 0 || ended->wait(30000));
    QCOMPARE(arrived, count);
    QCOMPARE(outOfOrder, 0);
}

void tst_Sending::flushCoversEverySend_data()
{
    addSidesAndPathsData();
}

void tst_Sending::flushCoversEverySend()
{
    // waitForBytesWritten(msecs) also waits for what the sender thread has still to
    // frame: true only once every message sent before it is in the system, so that
    // nothing is counted as queued right after it, before any event is handled
    QFETCH(bool, weServe);
    QFETCH(bool, fromThread);
    const int count = 20000;
    Link link;
    QVERIFY2(link.open(weServe, uniqueSocketName("flush")), link.why.constData());
    link.peer->command(QStringLiteral("expect %1").arg(count));
    QVERIFY(link.peer->waitFor(QStringLiteral("expecting")));
    // Made beforehand, with one long id that they share: sending them costs next to
    // nothing, framing them 4 kB each, so the sender thread is still at work when the
    // sends are done. (The peer counts them by content.)
    const QByteArray longId(4000, 'x');
    QList<OrvIPCData> messages;
    for (int i = 0; i < count; ++i) {
        messages.append(OrvIPCData(QStringLiteral("burst"), QString::number(i)));
        messages.last().id = longId;
    }
    sendOn(fromThread, [&link, &messages] {
        for (const OrvIPCData &m : qAsConst(messages))
            link.send(m);
    });
    QVERIFY(link.waitForBytesWritten(30000));
    QCOMPARE(link.queuedMessages(), qint64(0));
    QCOMPARE(link.peer->detailOf(QStringLiteral("burst")), QString::number(count));
}

void tst_Sending::idleAfterSendingCostsNoCpu_data()
{
    addSidesAndPathsData();
}

void tst_Sending::idleAfterSendingCostsNoCpu()
{
#if defined(Q_OS_UNIX)
    // A message from another thread wakes the endpoint's thread to write it. Once it
    // is written, an idle second must not be spent on that wake-up firing again and
    // again. A bound on CPU used, far above what an idle event loop costs.
    QFETCH(bool, weServe);
    QFETCH(bool, fromThread);
    Link link;
    QVERIFY2(link.open(weServe, uniqueSocketName("idlesend")), link.why.constData());
    sendOn(fromThread, [&link] { link.send(OrvIPCData(QStringLiteral("t"), QStringLiteral("one"))); });
    QJsonObject got;
    QVERIFY2(link.peer->waitFor(QStringLiteral("received"), &got), link.peer->transcript().constData());
    QCOMPARE(got.value(QStringLiteral("content")).toString(), QStringLiteral("one"));

    const double spent = cpuSecondsOverIdleWait(1000);
    QVERIFY2(spent < 0.3, qPrintable(QStringLiteral("%1 s of CPU in a 1 s idle wait").arg(spent)));
#else
    QSKIP("reads the process CPU clock");
#endif
}

void tst_Sending::queueWaitsForAPeer_data()
{
    addPathData();
}

void tst_Sending::queueWaitsForAPeer()
{
    QFETCH(bool, fromThread);
    const QString name = uniqueSocketName("nopeer");
    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY(server.isListening());
    QSignalSpy drained(&server, &OrvIPCLocalServer::queueDrained);
    sendOn(fromThread, [&server] {
        for (int i = 0; i < 5; ++i)
            server.send(OrvIPCData(QStringLiteral("t"), QString::number(i)));
    });
    QCOMPARE(server.queuedMessages(), qint64(5));
    // no peer: nothing can be written, and nothing is dropped
    QVERIFY(!server.waitForBytesWritten(50));
    QCOMPARE(server.queuedMessages(), qint64(5));

    auto peer = startPeer({QStringLiteral("client"), name});
    QCOMPARE(peer->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
    QTRY_COMPARE_WITH_TIMEOUT(drained.count(), 1, 10000);
    QCOMPARE(server.queuedMessages(), qint64(0));
    for (int i = 0; i < 5; ++i) {
        QJsonObject got;
        QVERIFY2(peer->waitFor(QStringLiteral("received"), &got), peer->transcript().constData());
        QCOMPARE(got.value(QStringLiteral("content")).toString(), QString::number(i));
    }
    QVERIFY(server.waitForBytesWritten(1000));
}

void tst_Sending::stalledPeerKeepsMessagesCounted_data()
{
    // contents of 200 kB go into the socket whole; those of 3 MiB a piece at a time
    QTest::addColumn<bool>("fromThread");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("chars");
    for (const bool fromThread : {false, true}) {
        const char *path = fromThread ? "sent from another thread" : "sent on its thread";
        QTest::addRow("200 kB frames, %s", path) << fromThread << 200 << 100000;
        QTest::addRow("3 MiB frames, %s", path) << fromThread << 8 << (3 << 19);
    }
}

void tst_Sending::stalledPeerKeepsMessagesCounted()
{
#if defined(Q_OS_UNIX)
    QFETCH(bool, fromThread);
    QFETCH(int, count);
    QFETCH(int, chars);
    // a peer that never reads: the socket's buffer holds what the system does not take,
    // and that is still counted
    const QString name = uniqueSocketName("stalled");
    auto peer = startPeer({QStringLiteral("stuck"), QStringLiteral("server"), name});
    QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
    QSignalSpy drained(&client, &OrvIPCLocalClient::queueDrained);
    QSignalSpy ended(&client, &OrvIPCLocalClient::crashed);
    const QString big(chars, QLatin1Char('x'));
    sendOn(fromThread, [&client, &big, count] {
        for (int i = 0; i < count; ++i)
            client.send(OrvIPCData(QStringLiteral("big"), big));
    });
    QVERIFY(!client.waitForBytesWritten(200));
    QTest::qWait(100);   // the event loop writes what it can
    QVERIFY2(client.queuedMessages() > count / 2, QByteArray::number(client.queuedMessages()).constData());
    QCOMPARE(drained.count(), 0);

    // the end of the connection drops them: none is counted any more, none "drained"
    client.abort();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    QCOMPARE(client.queuedMessages(), qint64(0));
    QTest::qWait(50);
    QCOMPARE(drained.count(), 0);
#else
    QSKIP("a peer that never reads is a Unix one here");
#endif
}

void tst_Sending::highWaterMarkPattern_data()
{
    addSidesData();
}

void tst_Sending::highWaterMarkPattern()
{
    // The README's pattern: stop at a high-water mark, go on at queueDrained().
    QFETCH(bool, weServe);
    const int count = 20000;
    const qint64 highWater = 1000;
    const QString name = uniqueSocketName("highwater");
    std::unique_ptr<OrvIPCLocalServer> server;
    std::unique_ptr<OrvIPCLocalClient> client;
    std::unique_ptr<PeerProcess> peer;
    std::unique_ptr<QSignalSpy> drained;
    if (weServe) {
        server = std::make_unique<OrvIPCLocalServer>();
        server->startServer(name);
        QVERIFY(server->isListening());
        drained = std::make_unique<QSignalSpy>(server.get(), &OrvIPCLocalServer::queueDrained);
        peer = startPeer({QStringLiteral("client"), name});
        QCOMPARE(peer->detailOf(QStringLiteral("state")), QStringLiteral("connected"));
    } else {
        peer = startPeer({QStringLiteral("server"), name});
        QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
        client = std::make_unique<OrvIPCLocalClient>(name);
        QCOMPARE(client->state(), QLocalSocket::ConnectedState);
        drained = std::make_unique<QSignalSpy>(client.get(), &OrvIPCLocalClient::queueDrained);
    }
    const auto queued = [&] { return server ? server->queuedMessages() : client->queuedMessages(); };
    peer->command(QStringLiteral("expect %1").arg(count));
    QVERIFY(peer->waitFor(QStringLiteral("expecting")));
    // while the system's buffer has room, it takes every message at once: the peer
    // stops reading for a while, so that the sender outruns it
    peer->command(QStringLiteral("stall-next 1000"));
    QVERIFY(peer->waitFor(QStringLiteral("stalling")));

    int pauses = 0;
    for (int i = 0; i < count; ++i) {
        const OrvIPCData m(QStringLiteral("burst"), QString::number(i));
        if (server)
            server->send(m);
        else
            client->send(m);
        if (queued() >= highWater) {
            ++pauses;
            QVERIFY2(drained->wait(10000), QByteArray::number(queued()).constData());
            QCOMPARE(queued(), qint64(0));
        }
    }
    QCOMPARE(peer->detailOf(QStringLiteral("burst")), QString::number(count));
    // a sender that outruns the socket reaches the mark
    QVERIFY(pauses > 0);
}

void tst_Sending::mixedSizesSwitchWritePaths_data()
{
    // from another thread: every other block, between blocks sent on the endpoint's own
    addSidesAndPathsData();
}

void tst_Sending::mixedSizesSwitchWritePaths()
{
    // While Qt holds nothing for the socket, a frame goes straight to the system; a
    // frame larger than the system's buffer leaves its rest with Qt, and what follows
    // waits there behind it until Qt has written it all. With the peer reading in
    // bursts, writes switch between the two again and again: every message must still
    // arrive once, in order and as sent, and the client's bytesWritten() must count
    // every byte once, all of it by the time waitForBytesWritten() returns.
    QFETCH(bool, weServe);
    QFETCH(bool, fromThread);
    const int count = 300;
    const int block = 10;
    Link link;
    QVERIFY2(link.open(weServe, uniqueSocketName("mixed")), link.why.constData());
    link.peer->command(QStringLiteral("verify-mixed %1 30").arg(count));
    QVERIFY(link.peer->waitFor(QStringLiteral("verifying")));
    qint64 reported = 0;
    if (link.client)
        connect(link.client.get(), &QIODevice::bytesWritten, this, [&reported](qint64 bytes) { reported += bytes; });

    qint64 frameBytes = 0;
    // first sends of a block on this thread that went straight out, and that had to wait
    int straight = 0;
    int behind = 0;
    for (int first = 0; first < count; first += block) {
        QList<OrvIPCData> messages;
        for (int i = first; i < first + block; ++i) {
            messages.append(OrvIPCData(QStringLiteral("mixed"), mixedContent(i)));
            frameBytes += 42 + messages.last().serialization().size();   // length word, key, payload
        }
        const bool blockFromThread = fromThread && (first / block) % 2 == 1;
        const auto sendAll = [&link, &messages, &straight, &behind, blockFromThread] {
            for (const OrvIPCData &m : qAsConst(messages)) {
                link.send(m);
                if (!blockFromThread && &m == &messages.first())
                    ++(link.queuedMessages() == 0 ? straight : behind);
            }
        };
        // After a block that ended in a large frame, Qt still holds the rest of it, and
        // the peer has emptied the system's buffer meanwhile (see below). The next block
        // is sent from a queued call: it runs in the next pass of the event loop before
        // Qt gets to write, finds room in the system's buffer, and must still wait
        // behind that rest.
        const bool afterLarge = first > 0 && mixedIsLarge(first - 1);
        if (afterLarge && !blockFromThread) {
            bool sent = false;
            QMetaObject::invokeMethod(this, [&sendAll, &sent] {
                sendAll();
                sent = true;
            }, Qt::QueuedConnection);
            QTRY_VERIFY_WITH_TIMEOUT(sent, 10000);
        } else {
            sendOn(blockFromThread, sendAll);
        }
        // A block ending in a large frame leaves its rest with Qt, and no event is
        // handled before the next, while the peer empties the system's buffer. After
        // the next, everything goes out; after the others, one turn of the event loop.
        if (mixedIsLarge(first + block - 1))
            QThread::msleep(60);
        else if (afterLarge)
            QTRY_COMPARE_WITH_TIMEOUT(link.queuedMessages(), qint64(0), 30000);
        else
            QCoreApplication::processEvents();
    }
    QVERIFY(link.waitForBytesWritten(60000));
    QCOMPARE(link.queuedMessages(), qint64(0));
    if (link.client)
        QCOMPARE(reported, frameBytes);
    QJsonObject mixed;
    QVERIFY2(link.peer->waitFor(QStringLiteral("mixed"), &mixed, 60000), link.peer->transcript().constData());
    QCOMPARE(mixed.value(QStringLiteral("detail")).toString(), QString::number(count));
    if (link.client) {
        QTest::qWait(20);   // a report still due would come from the event loop
        QCOMPARE(reported, frameBytes);
    }
    // the case is only worth its name if both kinds of write happened, more than once
    QVERIFY2(straight >= 2 && behind >= 2,
             qPrintable(QStringLiteral("%1 blocks began straight, %2 behind").arg(straight).arg(behind)));
}

void tst_Sending::bytesWrittenComesFromTheEventLoop_data()
{
    addPathData();
}

void tst_Sending::bytesWrittenComesFromTheEventLoop()
{
    // A host that paces itself by the client's bytesWritten() hears of every byte
    // without waiting for it, also of what went straight to the system, and never
    // from inside send()
    QFETCH(bool, fromThread);
    Link link;
    QVERIFY2(link.open(false, uniqueSocketName("written")), link.why.constData());
    qint64 reported = 0;
    connect(link.client.get(), &QIODevice::bytesWritten, this, [&reported](qint64 bytes) { reported += bytes; });
    const int count = 20;
    qint64 frameBytes = 0;
    QList<OrvIPCData> messages;
    for (int i = 0; i < count; ++i) {
        messages.append(OrvIPCData(QStringLiteral("t"), QString::number(i)));
        frameBytes += 42 + messages.last().serialization().size();
    }
    sendOn(fromThread, [&link, &messages] {
        for (const OrvIPCData &m : qAsConst(messages))
            link.send(m);
    });
    QCOMPARE(reported, qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(reported, frameBytes, 10000);
    for (int i = 0; i < count; ++i) {
        QJsonObject got;
        QVERIFY2(link.peer->waitFor(QStringLiteral("received"), &got), link.peer->transcript().constData());
        QCOMPARE(got.value(QStringLiteral("content")).toString(), QString::number(i));
    }
    QCOMPARE(reported, frameBytes);
}

void tst_Sending::movedEndpointsKeepWorking()
{
    // Both endpoints are made here and moved to a worker thread, where they exchange
    // messages both ways, answer posts and are destroyed; this thread sends to both.
    // Not a single warning may come from Qt or from us.
    const MessageLog log;
    const QString name = uniqueSocketName("moved");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    QVERIFY(server->isListening());
    QSignalSpy connections(server.get(), &OrvIPCLocalServer::signalsNewConnection);
    auto client = std::make_unique<OrvIPCLocalClient>(name);
    QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    QVERIFY(connections.wait(5000));   // the server's socket exists, and moves too
    client->send(OrvIPCData(QStringLiteral("early"), QStringLiteral("before the move")));

    constexpr int rounds = 50;
    // the server gets the early one, the pings, one from this thread and a question;
    // the client the pongs, one from this thread and a question
    constexpr int toServer = rounds + 3;
    constexpr int toClient = rounds + 2;
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        QThread *thread = nullptr;
        QEventLoop *loop = nullptr;   // the worker's; quit only on the worker
        QStringList serverGot;
        QStringList clientGot;
        QString clientAnswer;
        QString serverAnswer;
        int offThread = 0;   // slots run on another thread than the worker
        int drainedOnWorker = 0;
        bool moved = false;
        bool done = false;

        // under the lock, on the worker
        void quitWhenComplete()
        {
            if (serverGot.size() == toServer && clientGot.size() == toClient && !serverAnswer.isNull())
                loop->quit();
        }
    } shared;

    const auto note = [&shared](QStringList Shared::*list, const QString &what) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        (shared.*list) << what;
        if (QThread::currentThread() != shared.thread)
            ++shared.offThread;
        shared.quitWhenComplete();
    };
    OrvIPCLocalServer *s = server.get();
    OrvIPCLocalClient *c = client.get();
    connect(s, &OrvIPCLocalServer::received, s, [s, note](const OrvIPCData &m) {
        note(&Shared::serverGot, m.content);
        if (m.type == QLatin1String("ping")) {
            s->send(OrvIPCData(QStringLiteral("pong"), m.content));
        } else if (m.type == QLatin1String("question")) {
            OrvIPCData answer(m);
            answer.content = QStringLiteral("answer:") + m.content;
            s->send(answer);
        }
    });
    connect(c, &OrvIPCLocalClient::received, c, [s, c, note, &shared](const OrvIPCData &m) {
        note(&Shared::clientGot, m.content);
        if (m.type == QLatin1String("question")) {
            OrvIPCData answer(m);
            answer.content = QStringLiteral("answer:") + m.content;
            c->send(answer);
        } else if (m.type == QLatin1String("pong") && m.content.toInt() + 1 < rounds) {
            c->send(OrvIPCData(QStringLiteral("ping"), QString::number(m.content.toInt() + 1)));
        } else if (m.type == QLatin1String("pong")) {
            // posts wait in local event loops of the worker
            QTimer::singleShot(0, c, [s, c, &shared] {
                const QString fromClient = c->post(OrvIPCData(QStringLiteral("question"), QStringLiteral("c")), 5000);
                const QString fromServer = s->post(OrvIPCData(QStringLiteral("question"), QStringLiteral("s")), 5000);
                std::lock_guard<std::mutex> lock(shared.mutex);
                shared.clientAnswer = fromClient;
                shared.serverAnswer = fromServer;
                shared.quitWhenComplete();
            });
        }
    });
    connect(s, &OrvIPCLocalServer::queueDrained, s, [&shared] {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.drainedOnWorker += QThread::currentThread() == shared.thread;
    });

    std::thread worker([&] {
        QEventLoop loop;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.thread = QThread::currentThread();
            shared.loop = &loop;
        }
        shared.changed.notify_all();
        {
            // The loop starts once the endpoints have moved: what the move posts to them
            // is then ordered by our mutex, which ThreadSanitizer sees (Qt's own locks
            // it does not).
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.changed.wait(lock, [&shared] { return shared.moved; });
        }
        loop.exec();
        // destroyed on their thread: the server first, so that the client's hang-up wait ends
        server.reset();
        client.reset();
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.done = true;
    });
    // a failed check below returns early: the worker is told to end, and joined
    const std::unique_ptr<std::thread, void (*)(std::thread *)> joiner(&worker, [](std::thread *t) { t->join(); });
    struct Stopper
    {
        Shared &shared;
        ~Stopper()
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.moved = true;
            shared.changed.notify_all();
            if (!shared.done)
                QMetaObject::invokeMethod(shared.loop, "quit", Qt::QueuedConnection);
        }
    } stopper{shared};
    QThread *workerThread;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.changed.wait(lock, [&shared] { return shared.thread != nullptr; });
        workerThread = shared.thread;
    }
    client->setShutdownTimeout(2000);
    server->setShutdownTimeout(2000);
    s->moveToThread(workerThread);
    c->moveToThread(workerThread);
    // from here on this thread only sends (which any thread may): while the endpoints
    // have not yet taken up their new thread, and after
    c->send(OrvIPCData(QStringLiteral("main"), QStringLiteral("to the server from the main thread")));
    s->send(OrvIPCData(QStringLiteral("main"), QStringLiteral("to the client from the main thread")));
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.moved = true;
    }
    shared.changed.notify_all();
    c->send(OrvIPCData(QStringLiteral("ping"), QStringLiteral("0")));

    const auto finished = [&shared] {
        std::lock_guard<std::mutex> lock(shared.mutex);
        return shared.done;
    };
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 15000);

    QStringList expectedServer{QStringLiteral("before the move")};
    QStringList expectedClient;
    for (int i = 0; i < rounds; ++i) {
        expectedServer << QString::number(i);
        expectedClient << QString::number(i);
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    QVERIFY(shared.serverGot.removeOne(QStringLiteral("to the server from the main thread")));
    QVERIFY(shared.clientGot.removeOne(QStringLiteral("to the client from the main thread")));
    QVERIFY(shared.serverGot.removeOne(QStringLiteral("c")));
    QVERIFY(shared.clientGot.removeOne(QStringLiteral("s")));
    QCOMPARE(shared.serverGot, expectedServer);
    QCOMPARE(shared.clientGot, expectedClient);
    QCOMPARE(shared.clientAnswer, QStringLiteral("answer:c"));
    QCOMPARE(shared.serverAnswer, QStringLiteral("answer:s"));
    QCOMPARE(shared.offThread, 0);
    QVERIFY(shared.drainedOnWorker > 0);
    QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join(QLatin1Char('\n'))));
}

void tst_Sending::movedClientPostsFirstThing()
{
    // The first thing the client does on its new thread is a post(), before that thread
    // has seen anything else of the move: it must wait in a local loop there, where the
    // answer is read, and get it. The server answers from this thread.
    const QString name = uniqueSocketName("movedpost");
    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY(server.isListening());
    connect(&server, &OrvIPCLocalServer::received, &server, [&server](const OrvIPCData &m) {
        OrvIPCData answer(m);
        answer.content = QStringLiteral("answer:") + m.content;
        server.send(answer);
    });
    QSignalSpy connections(&server, &OrvIPCLocalServer::signalsNewConnection);
    auto client = std::make_unique<OrvIPCLocalClient>(name);
    QCOMPARE(client->state(), QLocalSocket::ConnectedState);
    QVERIFY(connections.wait(5000));
    client->setShutdownTimeout(2000);

    QThread worker;
    std::mutex mutex;
    QString answer;
    bool answered = false;
    bool done = false;
    OrvIPCLocalClient *c = client.get();
    c->moveToThread(&worker);
    // queued before the thread runs: its first event
    QMetaObject::invokeMethod(c, [&] {
        bool ok = false;
        const QString reply = c->post(OrvIPCData(QStringLiteral("question"), QStringLiteral("q")), 5000, &ok);
        client.reset();   // destroyed on its own thread
        std::lock_guard<std::mutex> lock(mutex);
        answer = reply;
        answered = ok;
        done = true;
    }, Qt::QueuedConnection);
    worker.start();
    const auto finished = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    };
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 15000);
    worker.quit();
    QVERIFY(worker.wait(5000));
    QVERIFY(answered);
    QCOMPARE(answer, QStringLiteral("answer:q"));
}

void tst_Sending::endedClientWarnsOnceWhenConnectedAgain()
{
    const MessageLog log;
    const QString name = uniqueSocketName("again");
    auto peer = startPeer({QStringLiteral("server"), name});
    QCOMPARE(peer->detailOf(QStringLiteral("listening")), QStringLiteral("1"));
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);
    QSignalSpy ended(&client, &OrvIPCLocalClient::crashed);
    client.disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
    const QString category = QStringLiteral("orvipc.client");
    QCOMPARE(log.warnings(category).size(), 0);

    client.connectToServer(name);
    QVERIFY(client.waitForConnected(5000));   // Qt connects it; we only say what that is worth
    QCOMPARE(log.warnings(category).size(), 1);
    QVERIFY(log.warnings(category).constFirst().contains(QLatin1String("new OrvIPCLocalClient")));
    client.abort();
    client.connectToServer(name);
    client.abort();
    QCOMPARE(log.warnings(category).size(), 1);
    QCOMPARE(ended.count(), 1);
}

QTEST_GUILESS_MAIN(tst_Sending)
#include "tst_sending.moc"
