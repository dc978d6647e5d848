// SPDX-License-Identifier: MIT
#include "OrvIPCData.h"
#include "OrvIPCFrame.h"
#include "OrvIPCLocalRead.h"
#include "OrvIPCTestHooks_p.h"

#include "HangGuard.h"
#include "TestNames.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtCore/QElapsedTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#if defined(Q_OS_LINUX)
#  include <sys/socket.h>
#endif

namespace {

// A connected pair of local sockets in this process: `near` is the client end,
// `far` the accepted one. Messages written by a channel on one end are collected
// at the other end with the frame reader.
struct SocketPair
{
    QLocalServer server;
    QLocalSocket near;
    QLocalSocket *far = nullptr;

    bool open()
    {
        if (!server.listen(uniqueSocketName("channel")))
            return false;
        far = accept(near);
        return far && far->state() == QLocalSocket::ConnectedState;
    }

    // Connects socket to the pair's server: the server's end of it, or null.
    QLocalSocket *accept(QLocalSocket &socket)
    {
        socket.connectToServer(server.serverName());
        if (!socket.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return nullptr;
        return server.nextPendingConnection();
    }
};

// Collects the messages that arrive on a socket, decoded with the frame reader.
struct Collector
{
    std::vector<std::unique_ptr<OrvIPCData>> messages;

    explicit Collector(QLocalSocket *socket)
    {
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] {
            OrvIPCFrame::read(socket, [this](const OrvIPCData &m) {
                messages.push_back(std::make_unique<OrvIPCData>(m));
                return true;
            });
        });
    }
    int count() const { return int(messages.size()); }
    QStringList contents() const
    {
        QStringList out;
        for (const auto &m : messages)
            out << m->content;
        return out;
    }
};

OrvIPCData message(const QString &content)
{
    return OrvIPCData(QStringLiteral("test"), content);
}

// Sends "0", "1", ... in one go on the caller's thread; returns what it sent.
QStringList sendNumbered(OrvIPCLocalRead &channel, int count)
{
    QStringList sent;
    for (int i = 0; i < count; ++i) {
        sent << QString::number(i);
        channel.send(message(sent.last()));
    }
    return sent;
}

// Answers every message it receives on its socket the way a peer answers a post: a copy
// (same id) with a new content. Answers wait until release() for ids listed in holdIds.
struct Answerer : QObject
{
    OrvIPCLocalRead channel;
    QList<QByteArray> holdIds;
    std::vector<std::unique_ptr<OrvIPCData>> held;

    explicit Answerer(QLocalSocket *socket) : channel(socket)
    {
        connect(&channel, &OrvIPCLocalRead::received, this, [this](const OrvIPCData &m) {
            auto answer = std::make_unique<OrvIPCData>(m);
            answer->content = QStringLiteral("answer to ") + m.content;
            if (holdIds.contains(m.id))
                held.push_back(std::move(answer));
            else
                channel.send(*answer);
        });
    }
    void release()
    {
        for (const auto &m : held)
            channel.send(*m);
        held.clear();
    }
};

// Reads frames on a socket of its own thread until it has seen `expected` of them,
// so that the channel's side can block in flush() without starving the reader.
class ReaderThread
{
public:
    QAtomicInt received;
    QAtomicInt connected;

    void start(const QString &name, int expected)
    {
        m_thread = std::thread([this, name, expected] { run(name, expected); });
    }
    void join() { m_thread.join(); }

private:
    void run(const QString &name, int expected)
    {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(5000))
            return;
        connected.storeRelease(1);
        for (;;) {
            OrvIPCFrame::read(&socket, [this](const OrvIPCData &) {
                received.ref();
                return true;
            });
            if (received.loadAcquire() >= expected || socket.state() != QLocalSocket::ConnectedState)
                return;
            socket.waitForReadyRead(200);
        }
    }

    std::thread m_thread;
};

// After a connection of channel's ended: socket connects again, and only what is sent
// from now on arrives there.
void nextConnectionGetsOnlyNewMessages(SocketPair &pair, QLocalSocket &socket, OrvIPCLocalRead &channel)
{
    QLocalSocket *accepted = pair.accept(socket);
    QVERIFY(accepted);
    Collector collector(accepted);
    channel.send(message(QStringLiteral("kept")));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, 10000);
    QTest::qWait(50);
    QCOMPARE(collector.contents(), QStringList{QStringLiteral("kept")});
}

} // namespace

class tst_Channel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void writesInSendOrder();
    void sizesArriveWhole_data();
    void sizesArriveWhole();
    void sendFromManyThreads();
    void noLostWakeUp();
    void queuedUntilAttachedAndConnected();
    void heldUntilTheDeviceIsOpen();
    void directWriteWaitsForQueuedOnes();
    void oversizedMessageRefused();
    void purgedWhenConnectionEnds();
    void heldFramesStayCounted();
    void heldFramesGoWithTheirConnection();
    void decodesUntilDetached();
    void destructionReturns_data();
    void destructionReturns();
    void flushWritesEverythingOut();
    void flushWhileAnotherThreadSends();
    void closingSocketTakesWhatIsQueued();
    void postAnswered();
    void postEndsWithConnection();
    void postTimesOut();
    void nestedPosts_data();
    void nestedPosts();
    void postSurvivesChannelDeletion();
    void destructionWaitsForPostsOnOtherThreads();
    void socketBuffersGrow();
};

void tst_Channel::initTestCase()
{
    OrvIPCData::registerMetaType();
}

void tst_Channel::writesInSendOrder()
{
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);

    const QStringList sent = sendNumbered(channel, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), sent.size(), 20000);
    QCOMPARE(collector.contents(), sent);
}

void tst_Channel::sizesArriveWhole_data()
{
    QTest::addColumn<int>("units");
    QTest::newRow("16") << 16;
    QTest::newRow("64 Ki") << 64 * 1024;
    QTest::newRow("300 Ki: the text goes to the socket as it is") << 300 * 1024;
    QTest::newRow("1 Mi: ... in many writes") << 1024 * 1024;
}

void tst_Channel::sizesArriveWhole()
{
    // written at once on this thread and queued from another, each size arrives intact
    QFETCH(int, units);
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);
    QStringList sent;
    for (int i = 0; i < 3; ++i) {
        QString text(units, QChar(ushort(0x41 + i)));
        // marks along the text: a piece out of place or repeated shows
        for (int at = 0; at < units; at += 1000)
            text[at] = QChar(ushort(0x100 + at / 1000));
        sent << text + QString::fromUtf8("\xf0\x9f\x98\x80");
    }
    channel.send(message(sent.at(0)));
    std::thread worker([&] { channel.send(message(sent.at(1))); });
    worker.join();
    channel.send(message(sent.at(2)));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 3, 20000);
    QVERIFY(collector.contents() == sent);
}

void tst_Channel::sendFromManyThreads()
{
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);

    const int threads = 6;
    const int perThread = 1500;
    // std::thread: its join is an ordering ThreadSanitizer sees, QThread::wait's is not
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&channel, t] {
            for (int i = 0; i < perThread; ++i)
                channel.send(message(QStringLiteral("%1:%2").arg(t).arg(i)));
        });
    }
    for (auto &w : workers)
        w.join();

    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), threads * perThread, 30000);
    std::vector<int> next(threads, 0);
    for (const QString &content : collector.contents()) {
        const QStringList parts = content.split(QLatin1Char(':'));
        const int t = parts.at(0).toInt();
        QCOMPARE(parts.at(1).toInt(), next[size_t(t)]);   // each thread's order kept, none twice
        ++next[size_t(t)];
    }
}

void tst_Channel::noLostWakeUp()
{
    // The sender goes idle after every message here; each later send must still wake it.
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);
    for (int i = 0; i < 200; ++i) {
        std::thread worker([&channel, i] {
            if (i % 3 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            channel.send(message(QString::number(i)));
        });
        worker.join();
        QTRY_COMPARE_WITH_TIMEOUT(collector.count(), i + 1, 10000);
    }
}

void tst_Channel::queuedUntilAttachedAndConnected()
{
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);

    OrvIPCLocalRead channel(nullptr);
    channel.send(message(QStringLiteral("a")));
    channel.send(message(QStringLiteral("b")));
    QTest::qWait(50);   // nothing may go anywhere without a socket
    channel.setSocket(&pair.near);
    channel.send(message(QStringLiteral("c")));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 3, 10000);
    QCOMPARE(collector.contents(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));

    // attached to a socket that connects later: held until the connection stands
    SocketPair second;
    QVERIFY(second.open());
    QLocalSocket late;
    OrvIPCLocalRead lateChannel(&late);
    lateChannel.send(message(QStringLiteral("early")));
    late.connectToServer(second.server.serverName());
    QVERIFY(late.waitForConnected(5000));
    QVERIFY(second.server.waitForNewConnection(5000));
    QLocalSocket *accepted = second.server.nextPendingConnection();
    QVERIFY(accepted);
    Collector lateCollector(accepted);
    QTRY_COMPARE_WITH_TIMEOUT(lateCollector.count(), 1, 10000);
    QCOMPARE(lateCollector.contents(), QStringList{QStringLiteral("early")});
}

void tst_Channel::heldUntilTheDeviceIsOpen()
{
    // Qt reports ConnectedState before the device is open. A host slot that runs an
    // event loop right there lets the sender's frames arrive in that window; they must
    // wait for the device instead of being written to a closed one and lost.
    SocketPair pair;
    QVERIFY(pair.open());
    QLocalSocket socket;
    OrvIPCLocalRead channel(&socket);
    channel.send(message(QStringLiteral("queued before")));
    bool sawWindow = false;
    connect(&socket, &QLocalSocket::stateChanged, this, [&](QLocalSocket::LocalSocketState state) {
        if (state != QLocalSocket::ConnectedState)
            return;
        sawWindow = !socket.isOpen();
        channel.send(message(QStringLiteral("sent in the window")));
        QTest::qWait(50);   // the sender frames both and wakes this thread meanwhile
    });
    QLocalSocket *accepted = pair.accept(socket);
    QVERIFY(accepted);
    Collector collector(accepted);
    channel.send(message(QStringLiteral("after")));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 3, 10000);
    QCOMPARE(collector.contents(), (QStringList{QStringLiteral("queued before"), QStringLiteral("sent in the window"),
                                                QStringLiteral("after")}));
    if (!sawWindow)
        qWarning("this Qt opens the device before it reports ConnectedState: nothing to hold");
}

void tst_Channel::directWriteWaitsForQueuedOnes()
{
    // A send on the socket's own thread goes out at once only when nothing is ahead of
    // it; here another thread's messages are still queued or being framed.
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);
    QStringList expected;
    for (int round = 0; round < 20; ++round) {
        std::thread worker([&channel, round] {
            for (int i = 0; i < 300; ++i)
                channel.send(message(QStringLiteral("%1:%2").arg(round).arg(i)));
        });
        worker.join();
        channel.send(message(QStringLiteral("%1:main").arg(round)));
        for (int i = 0; i < 300; ++i)
            expected << QStringLiteral("%1:%2").arg(round).arg(i);
        expected << QStringLiteral("%1:main").arg(round);
    }
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), expected.size(), 20000);
    QCOMPARE(collector.contents(), expected);
}

namespace {
qint64 availableMemory()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : meminfo.readAll().split('\n')) {
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

QStringList g_channelWarnings;
QtMessageHandler g_previousHandler = nullptr;
void recordChannelWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && context.category && QByteArray(context.category) == "orvipc.channel") {
        g_channelWarnings << text;
        return;
    }
    g_previousHandler(type, context, text);
}
} // namespace

void tst_Channel::oversizedMessageRefused()
{
    // A message whose frame cannot be represented (a signed 32-bit length word, and a
    // Qt 5 QByteArray under 2 GiB) is refused with a warning; those around it still go
    // out, in order, whether they are written at once or queued.
    const qint64 overhead = OrvIPCFrame::frameSize(QStringLiteral("test"), message(QString()).id, QLatin1String(""));
    const qint64 units = (OrvIPCFrame::maxFrameSize - overhead) / 2 + 1;
    if (availableMemory() < 2 * units + (qint64(3) << 30))
        QSKIP("needs about 5 GB of free memory for a message just over the frame limit");

    QString huge(int(units), QLatin1Char('x'));
    OrvIPCData big = message(QString());
    big.content = huge;
    QVERIFY(OrvIPCFrame::frameSize(big.type, big.id, big.content) > OrvIPCFrame::maxFrameSize);
    QVERIFY(OrvIPCFrame::frameSize(big.type, big.id, big.content) <= OrvIPCFrame::maxFrameSize + 2);

    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);

    g_channelWarnings.clear();
    g_previousHandler = qInstallMessageHandler(recordChannelWarnings);
    channel.send(message(QStringLiteral("before")));
    channel.send(big);
    std::thread worker([&] {
        channel.send(message(QStringLiteral("queued")));
        channel.send(big);
        channel.send(message(QStringLiteral("queued after")));
    });
    worker.join();
    channel.send(message(QStringLiteral("after")));
    qInstallMessageHandler(g_previousHandler);

    QCOMPARE(g_channelWarnings.size(), 2);
    QVERIFY2(g_channelWarnings.at(0).contains(QLatin1String("not sent")), qPrintable(g_channelWarnings.at(0)));
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 4, 10000);
    QCOMPARE(collector.contents(), (QStringList{QStringLiteral("before"), QStringLiteral("queued"),
                                                QStringLiteral("queued after"), QStringLiteral("after")}));
    QVERIFY(channel.flush(10000));

    // and a post() of it ends at once: nothing went out, so no answer can come
    g_previousHandler = qInstallMessageHandler(recordChannelWarnings);
    bool answered = true;
    QElapsedTimer waited;
    waited.start();
    const QString reply = channel.post(big, 60000, &answered);
    qInstallMessageHandler(g_previousHandler);
    QCOMPARE(reply, QString());
    QVERIFY(!answered);
    QVERIFY2(waited.elapsed() < 30000, "post() waited for an answer to a message that was never sent");
    QCOMPARE(g_channelWarnings.size(), 3);
}

void tst_Channel::purgedWhenConnectionEnds()
{
    // Messages queued while unconnected are dropped when the socket reports the end of
    // a connection attempt, and never reach a later connection.
    SocketPair pair;
    QVERIFY(pair.open());
    QLocalSocket socket;
    OrvIPCLocalRead channel(&socket);
    channel.send(message(QStringLiteral("dropped 1")));
    channel.send(message(QStringLiteral("dropped 2")));
    socket.connectToServer(uniqueSocketName("nobody"));
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 5000);

    nextConnectionGetsOnlyNewMessages(pair, socket, channel);
}

void tst_Channel::heldFramesStayCounted()
{
    // A burst on the socket's thread: the first message may go to the system at once,
    // the rest are held for the end of the pass, and counted until they are handed over,
    // also when Qt reports its own buffer drained meanwhile.
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);
    const QStringList sent = sendNumbered(channel, 50);
    QVERIFY2(channel.queuedMessages() >= 49, QByteArray::number(channel.queuedMessages()).constData());
    Q_EMIT pair.near.bytesWritten(0);
    QVERIFY2(channel.queuedMessages() >= 49, QByteArray::number(channel.queuedMessages()).constData());
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 50, 10000);
    QCOMPARE(collector.contents(), sent);
    QTRY_COMPARE_WITH_TIMEOUT(channel.queuedMessages(), qint64(0), 10000);
}

void tst_Channel::heldFramesGoWithTheirConnection()
{
    // What was held for the end of the pass belongs to its connection: one that ends
    // first drops it, and the next connection never sees it.
    SocketPair pair;
    QVERIFY(pair.open());
    OrvIPCLocalRead channel(&pair.near);
    channel.send(message(QStringLiteral("first")));
    channel.send(message(QStringLiteral("held")));
    pair.near.abort();
    QCOMPARE(channel.queuedMessages(), qint64(0));

    nextConnectionGetsOnlyNewMessages(pair, pair.near, channel);
}

void tst_Channel::decodesUntilDetached()
{
    SocketPair pair;
    QVERIFY(pair.open());
    OrvIPCLocalRead channel(&pair.near);
    int received = 0;
    connect(&channel, &OrvIPCLocalRead::received, this, [&received] { ++received; });

    const QByteArray frame = OrvIPCFrame::build(message(QStringLiteral("x")));
    pair.far->write(frame + frame);
    QTRY_COMPARE_WITH_TIMEOUT(received, 2, 5000);

    channel.detachSocket();
    QSignalSpy readyRead(&pair.near, &QIODevice::readyRead);
    pair.far->write(frame);
    QVERIFY(readyRead.wait(5000));
    QCOMPARE(received, 2);
}

void tst_Channel::destructionReturns_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("no socket") << QStringLiteral("none");
    QTest::newRow("socket never connected") << QStringLiteral("unconnected");
    QTest::newRow("peer gone") << QStringLiteral("peer gone");
    QTest::newRow("socket destroyed under a burst") << QStringLiteral("destroyed");
}

void tst_Channel::destructionReturns()
{
    // Each case leaves jobs that can never be written; destroying the channel must
    // still end its sender thread (a hang here fails through the test's timeout).
    QFETCH(QString, situation);
    SocketPair pair;
    QVERIFY(pair.open());
    auto unconnected = std::make_unique<QLocalSocket>();
    QLocalSocket *socket = situation == QLatin1String("none") ? nullptr
                         : situation == QLatin1String("unconnected") ? unconnected.get()
                         : pair.far;
    auto channel = std::make_unique<OrvIPCLocalRead>(socket);

    if (situation == QLatin1String("peer gone")) {
        pair.near.abort();
        QTRY_COMPARE_WITH_TIMEOUT(pair.far->state(), QLocalSocket::UnconnectedState, 5000);
    }
    for (int i = 0; i < 5000; ++i)
        channel->send(message(QString::number(i)));
    if (situation == QLatin1String("destroyed"))
        delete pair.far;
    QTest::qWait(20);
    channel.reset();
}

void tst_Channel::flushWritesEverythingOut()
{
    // After flush() the bytes are with the system: aborting the socket right after it
    // (which drops whatever Qt still buffers) loses nothing.
    QLocalServer server;
    QVERIFY(server.listen(uniqueSocketName("flush")));
    const int count = 20000;
    ReaderThread reader;
    reader.start(server.serverName(), count);
    QVERIFY(server.waitForNewConnection(5000));
    QLocalSocket *accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    QTRY_VERIFY_WITH_TIMEOUT(reader.connected.loadAcquire(), 5000);

    OrvIPCLocalRead channel(accepted);
    const QString content(200, QLatin1Char('x'));   // about 4 MB in all, far over the socket buffer
    for (int i = 0; i < count; ++i)
        channel.send(message(content));
    QVERIFY(channel.flush(30000));
    accepted->abort();
    reader.join();   // bounded: the reader stops at the end of the connection
    QCOMPARE(reader.received.loadAcquire(), count);
}

void tst_Channel::flushWhileAnotherThreadSends()
{
    // flush() waits for what was sent before it, not for a queue that another thread
    // keeps filling
    QLocalServer server;
    QVERIFY(server.listen(uniqueSocketName("flushbusy")));
    ReaderThread reader;
    reader.start(server.serverName(), std::numeric_limits<int>::max());
    QVERIFY(server.waitForNewConnection(5000));
    QLocalSocket *accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    QTRY_VERIFY_WITH_TIMEOUT(reader.connected.loadAcquire(), 5000);

    OrvIPCLocalRead channel(accepted);
    for (int i = 0; i < 1000; ++i)
        channel.send(message(QString::number(i)));
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop && i < 5000000; ++i)
            channel.send(message(QStringLiteral("more")));
    });
    const bool flushed = channel.flush(10000);
    stop = true;
    busy.join();
    QVERIFY(flushed);
    accepted->abort();   // drops whatever Qt still holds, but not what flush() wrote
    reader.join();
    QVERIFY(reader.received.loadAcquire() >= 1000);
}

void tst_Channel::closingSocketTakesWhatIsQueued()
{
    // send() and then disconnectFromServer() at once: Qt closes only once the socket's
    // buffer is written, and the channel fills that buffer as the socket starts closing
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    OrvIPCLocalRead channel(&pair.near);
    for (int i = 0; i < 500; ++i)
        channel.send(message(QString::number(i)));
    pair.near.disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(pair.far->state(), QLocalSocket::UnconnectedState, 10000);
    QCOMPARE(collector.count(), 500);
}

void tst_Channel::postAnswered()
{
    SocketPair pair;
    QVERIFY(pair.open());
    Answerer peer(pair.far);
    OrvIPCLocalRead channel(&pair.near);
    QSignalSpy received(&channel, &OrvIPCLocalRead::received);

    const OrvIPCData question = message(QStringLiteral("q"));
    const HangGuard guard("post() without a timeout");
    QCOMPARE(channel.post(question), QStringLiteral("answer to q"));
    QCOMPARE(channel.post(message(QStringLiteral("r")), 10000), QStringLiteral("answer to r"));
    // answers are not also delivered as messages; other messages still are
    QCOMPARE(received.count(), 0);
    peer.channel.send(message(QStringLiteral("unrelated")));
    QVERIFY(received.wait(5000));
    QCOMPARE(received.count(), 1);
}

void tst_Channel::postEndsWithConnection()
{
    SocketPair pair;
    QVERIFY(pair.open());
    OrvIPCLocalRead channel(&pair.near);
    QTimer::singleShot(50, pair.far, [&pair] { pair.far->close(); });
    const HangGuard guard("post() without a timeout");
    QCOMPARE(channel.post(message(QStringLiteral("never answered"))), QString());

    // a socket that is not connected answers nothing: return at once
    QLocalSocket unconnected;
    OrvIPCLocalRead idle(&unconnected);
    QCOMPARE(idle.post(message(QStringLiteral("nobody"))), QString());

    // the endpoints end waiting posts when they report the loss of the peer
    SocketPair other;
    QVERIFY(other.open());
    OrvIPCLocalRead aborted(&other.near);
    QTimer::singleShot(50, &aborted, [&aborted] { aborted.abortPosts(); });
    QCOMPARE(aborted.post(message(QStringLiteral("aborted"))), QString());
}

void tst_Channel::postTimesOut()
{
    SocketPair pair;
    QVERIFY(pair.open());
    Answerer peer(pair.far);
    OrvIPCLocalRead channel(&pair.near);
    QSignalSpy received(&channel, &OrvIPCLocalRead::received);

    const OrvIPCData question = message(QStringLiteral("late"));
    peer.holdIds << question.id;
    QCOMPARE(channel.post(question, 100), QString());
    // the late answer is an ordinary message now
    peer.release();
    QVERIFY(received.wait(5000));
    QCOMPARE(received.count(), 1);
}

void tst_Channel::nestedPosts_data()
{
    QTest::addColumn<bool>("sameId");
    QTest::newRow("different ids") << false;
    QTest::newRow("same id") << true;
}

void tst_Channel::nestedPosts()
{
    // The outer post's answer arrives while an inner post waits: both get their own.
    QFETCH(bool, sameId);
    SocketPair pair;
    QVERIFY(pair.open());
    Answerer peer(pair.far);
    OrvIPCLocalRead channel(&pair.near);

    const OrvIPCData outer = message(QStringLiteral("outer"));
    OrvIPCData inner = message(QStringLiteral("inner"));
    if (sameId)
        inner.id = outer.id;
    peer.holdIds << outer.id;   // answers held until the inner post has been asked

    QString innerReply;
    QTimer::singleShot(20, &channel, [&] {
        QTimer::singleShot(20, &peer, [&peer] { peer.release(); });
        innerReply = channel.post(inner, 10000);
    });
    const QString outerReply = channel.post(outer, 10000);
    if (sameId) {
        // the first answer goes to the innermost waiting post, the second to the outer
        QCOMPARE(innerReply, QStringLiteral("answer to outer"));
        QCOMPARE(outerReply, QStringLiteral("answer to inner"));
    } else {
        QCOMPARE(innerReply, QStringLiteral("answer to inner"));
        QCOMPARE(outerReply, QStringLiteral("answer to outer"));
    }
}

void tst_Channel::postSurvivesChannelDeletion()
{
    SocketPair pair;
    QVERIFY(pair.open());
    auto *channel = new OrvIPCLocalRead(&pair.near);
    QPointer<OrvIPCLocalRead> guard(channel);
    QTimer::singleShot(50, this, [channel] { delete channel; });
    const HangGuard hangGuard("post() without a timeout");
    QCOMPARE(channel->post(message(QStringLiteral("orphan"))), QString());
    QVERIFY(guard.isNull());
}

namespace {
std::atomic<bool> g_channelDestroyed{false};
std::atomic<bool> g_destroyedWhileHeld{false};
}

void tst_Channel::destructionWaitsForPostsOnOtherThreads()
{
    // Destroying the channel ends a post() waiting on another thread, which then still
    // reads the channel's table: the destructor must not return before it has let go.
    // The hook holds that thread just there for half a second.
    SocketPair pair;
    QVERIFY(pair.open());
    Collector collector(pair.far);
    auto *channel = new OrvIPCLocalRead(&pair.near);
    g_channelDestroyed = false;
    g_destroyedWhileHeld = false;
    OrvIPCTestHooks::foreignPostEnded = [] {
        for (int i = 0; i < 50 && !g_channelDestroyed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g_destroyedWhileHeld = g_channelDestroyed.load();
    };
    std::thread poster([channel] { channel->post(message(QStringLiteral("held")), 20000); });
    // registered before it was sent: once it has arrived, the post waits
    QTRY_COMPARE_WITH_TIMEOUT(collector.count(), 1, 10000);
    delete channel;
    g_channelDestroyed = true;
    poster.join();
    OrvIPCTestHooks::foreignPostEnded = nullptr;
    QVERIFY(!g_destroyedWhileHeld.load());
}

void tst_Channel::socketBuffersGrow()
{
#if defined(Q_OS_LINUX)
    // A large message crosses in a few writes only if the system buffers more than its
    // default per connection: the channel asks for more (the system caps the request).
    SocketPair pair;
    QVERIFY(pair.open());
    const auto sendBuffer = [&pair] {
        int bytes = 0;
        socklen_t size = sizeof bytes;
        ::getsockopt(int(pair.near.socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &bytes, &size);
        return bytes;
    };
    QFile limit(QStringLiteral("/proc/sys/net/core/wmem_max"));
    const int before = sendBuffer();
    if (!limit.open(QIODevice::ReadOnly) || limit.readAll().trimmed().toInt() * 2 <= before)
        QSKIP("the system allows no larger send buffer");
    OrvIPCLocalRead channel(&pair.near);
    QVERIFY2(sendBuffer() > before, QByteArray::number(sendBuffer()).constData());
#else
    QSKIP("Linux only");
#endif
}

QTEST_MAIN(tst_Channel)
#include "tst_channel.moc"
