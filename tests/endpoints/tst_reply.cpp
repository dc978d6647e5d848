// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>
#include <OrvIPC/OrvIPCReply.h>

#include "PeerSides.h"
#include "TestNames.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

// request(): a reply that finishes once, from the event loop, with the answer, a
// timeout, the connection's end, a refusal or an abort; in the delivery order on the
// endpoint's thread; from any thread with an event loop; owned as documented.

namespace {

// Sides, attached, with the requests and the peer's answers this suite needs.
struct Pair : Sides
{
    bool open(bool weServe, const char *tag)
    {
        if (!openAttached(weServe, uniqueSocketName(tag)))
            return false;
        if (client)
            client->setShutdownTimeout(1000);   // the peer's server never hangs up by itself
        return true;
    }
    OrvIPCReply *request(const OrvIPCData &m, int msecs = -1)
    {
        return server ? server->request(m, msecs) : client->request(m, msecs);
    }
    // the peer has answered a message with this id ("answer <id> <content>")
    bool answer(const OrvIPCReply *reply, const QString &content)
    {
        peer->command(QStringLiteral("answer %1 %2").arg(reply->id(), content));
        return peer->waitFor(QStringLiteral("answered"));
    }
    void destroyEndpoint()
    {
        serverWatcher.reset();
        clientWatcher.reset();
        server.reset();
        client.reset();
    }
};

// Records what a reply's finished() saw, checked by the test.
struct Finish
{
    int count = 0;
    OrvIPCReply::Outcome outcome = OrvIPCReply::Pending;
    QString content;
    QStringList *log = nullptr;

    void watch(OrvIPCReply *reply)
    {
        QObject::connect(reply, &OrvIPCReply::finished, reply, [this, reply] {
            ++count;
            outcome = reply->outcome();
            content = reply->content();
            if (log)
                *log << QStringLiteral("finished ") + OrvIPCReply::outcomeText(outcome);
        });
    }
};

// A thread of our own with an event loop, for replies requested there. What it hands
// to the test goes through our own mutex, which ThreadSanitizer sees (Qt's locks it
// does not).
class Worker
{
public:
    // job runs on the worker, given its loop; what it shares with the test it guards
    // with mutex
    Worker(std::mutex &mutex, std::function<void(QEventLoop &)> job)
        : m_mutex(mutex)
        , m_thread([this, job = std::move(job)] {
            QEventLoop loop;
            QTimer::singleShot(30000, &loop, &QEventLoop::quit);   // a hang ends here
            job(loop);
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        })
    {
    }
    ~Worker() { m_thread.join(); }

    bool done()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    // runs the caller's event loop until the worker has reached mark
    bool waitFor(const bool &mark)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (mark)
                    return true;
            }
            if (timer.elapsed() > 20000)
                return false;
            QTest::qWait(5);
        }
    }

private:
    std::mutex &m_mutex;
    bool m_done = false;
    std::thread m_thread;
};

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

} // namespace

class tst_Reply : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sides_data();
    void answered_data() { sides_data(); }
    void answered();
    void timedOut_data() { sides_data(); }
    void timedOut();
    void connectionEnded_data() { sides_data(); }
    void connectionEnded();
    void aborted_data() { sides_data(); }
    void aborted();
    void refused();
    void companionFailureEndsNoReply();
    void finishesAfterEarlierMessages_data() { sides_data(); }
    void finishesAfterEarlierMessages();
    void requestFromReceivedSlot_data() { sides_data(); }
    void requestFromReceivedSlot();
    void fromWorkerThread_data() { sides_data(); }
    void fromWorkerThread();
    void deletedEarly_data() { sides_data(); }
    void deletedEarly();
    void endpointDestroyedWhilePending_data() { sides_data(); }
    void endpointDestroyedWhilePending();
    void functorWithContext();
    void tenThousandInFlight_data() { sides_data(); }
    void tenThousandInFlight();
};

void tst_Reply::initTestCase()
{
    OrvIPCData::registerMetaType();
}

void tst_Reply::sides_data()
{
    addSidesData();
}

void tst_Reply::answered()
{
    // The echo comes back: finished() once, from the event loop, with the answer,
    // which is not received(); the reply is the endpoint's child.
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-answer"), pair.why.constData());
    pair.peer->command(QStringLiteral("echo"));
    QVERIFY(pair.peer->waitFor(QStringLiteral("echoing")));
    int received = 0;
    pair.onReceived([&received](const OrvIPCData &) { ++received; });

    const OrvIPCData question(QStringLiteral("q"), QStringLiteral("ping"));
    OrvIPCReply *reply = pair.request(question, 10000);
    Finish finish;
    finish.watch(reply);
    QVERIFY(!reply->isFinished());
    QCOMPARE(reply->outcome(), OrvIPCReply::Pending);
    QCOMPARE(reply->id(), QString::fromLatin1(question.id));
    QCOMPARE(reply->parent(), pair.endpoint());
    QTRY_COMPARE_WITH_TIMEOUT(finish.count, 1, 10000);
    QCOMPARE(finish.outcome, OrvIPCReply::Answered);
    QCOMPARE(finish.content, QStringLiteral("echo:ping"));
    QVERIFY(reply->isFinished());
    QTest::qWait(100);   // nothing more comes: no second finished(), no received()
    QCOMPARE(finish.count, 1);
    QCOMPARE(received, 0);
    delete reply;
}

void tst_Reply::timedOut()
{
    // No answer within the time: TimedOut, not before it; the answer that comes after
    // is received().
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-timeout"), pair.why.constData());
    QList<OrvIPCData> received;
    pair.onReceived([&received](const OrvIPCData &m) { received << m; });

    constexpr int msecs = 300;
    QElapsedTimer waited;
    waited.start();
    OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("silence")), msecs);
    Finish finish;
    finish.watch(reply);
    QTRY_COMPARE_WITH_TIMEOUT(finish.count, 1, 10000);
    // a lower bound only: a timer never fires early, however loaded the machine
    QVERIFY2(waited.elapsed() >= msecs, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(finish.outcome, OrvIPCReply::TimedOut);
    QCOMPARE(finish.content, QString());

    QVERIFY(pair.answer(reply, QStringLiteral("late")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
    QCOMPARE(received.at(0).id, reply->id().toLatin1());
    QCOMPARE(received.at(0).content, QStringLiteral("late"));
    QCOMPARE(finish.count, 1);
    QCOMPARE(reply->content(), QString());
}

void tst_Reply::connectionEnded()
{
    // The peer dies: crashed() first, then finished() with ConnectionEnded. Afterwards
    // a client (which never reconnects) ends a request at once, from the event loop; a
    // server keeps it for its next peer.
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-end"), pair.why.constData());
    QStringList log;
    pair.onCrashed([&log] { log << QStringLiteral("crashed"); });
    OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("never")));
    Finish finish;
    finish.log = &log;
    finish.watch(reply);
    pair.peer->process().kill();
    QTRY_COMPARE_WITH_TIMEOUT(finish.count, 1, 10000);
    QCOMPARE(log, (QStringList{QStringLiteral("crashed"), QStringLiteral("finished connection ended")}));

    OrvIPCReply *after = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("after")), 20000);
    Finish late;
    late.watch(after);
    QVERIFY(!after->isFinished());
    if (weServe) {
        QTest::qWait(200);
        QCOMPARE(late.count, 0);   // waits for a peer
        after->abort();
        QCOMPARE(late.outcome, OrvIPCReply::Aborted);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(late.count, 1, 5000);
        QCOMPARE(late.outcome, OrvIPCReply::ConnectionEnded);
    }
    QCOMPARE(late.count, 1);
}

void tst_Reply::aborted()
{
    // abort() ends it at once, with finished() before it returns; a second abort() does
    // nothing, and the answer that comes later is received().
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-abort"), pair.why.constData());
    QList<OrvIPCData> received;
    pair.onReceived([&received](const OrvIPCData &m) { received << m; });
    OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("wait")), 20000);
    Finish finish;
    finish.watch(reply);
    QTest::qWait(50);
    reply->abort();
    QCOMPARE(finish.count, 1);
    QCOMPARE(finish.outcome, OrvIPCReply::Aborted);
    reply->abort();
    QVERIFY(pair.answer(reply, QStringLiteral("late")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
    QCOMPARE(received.at(0).content, QStringLiteral("late"));
    QCOMPARE(finish.count, 1);
    QCOMPARE(reply->outcome(), OrvIPCReply::Aborted);
}

void tst_Reply::refused()
{
    // A message too large to frame goes nowhere: Refused, from the event loop, so a
    // slot connected after request() returns still hears it.
    // With its type, id and frame key (over 100 bytes), more than a 32-bit length word
    // can announce; on Qt 5 also about the largest QString there is.
    const qint64 units = (qint64(std::numeric_limits<qint32>::max()) - 64) / 2;
    if (availableMemory() < 2 * units + (qint64(3) << 30))
        QSKIP("needs about 5 GB of free memory for a message just over the frame limit");
    Pair pair;
    QVERIFY2(pair.open(false, "reply-refused"), pair.why.constData());
    OrvIPCData big(QStringLiteral("question-too-large"), QString(int(units), QLatin1Char('x')));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not sent")));
    OrvIPCReply *reply = pair.request(big, 60000);
    big.content.clear();
    QVERIFY(!reply->isFinished());
    Finish finish;
    finish.watch(reply);
    QTRY_COMPARE_WITH_TIMEOUT(finish.count, 1, 10000);
    QCOMPARE(finish.outcome, OrvIPCReply::Refused);
    QTest::qWait(50);
    QCOMPARE(finish.count, 1);
}

void tst_Reply::companionFailureEndsNoReply()
{
    // A server's companion that cannot start gives crashed(), but a reply waits on for
    // the server's next peer (a post() would end: it blocks its caller).
    OrvIPCLocalServer server;
    server.startServer(uniqueSocketName("reply-companion"));
    QSignalSpy crashed(&server, &OrvIPCLocalServer::crashed);
    OrvIPCReply *reply = server.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("for the next peer")), 20000);
    Finish finish;
    finish.watch(reply);
    server.startProcess(QStringLiteral("/nonexistent/orvipc-companion"), {});
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
    QTest::qWait(100);
    QCOMPARE(finish.count, 0);
    reply->abort();
    QCOMPARE(finish.outcome, OrvIPCReply::Aborted);
}

void tst_Reply::finishesAfterEarlierMessages()
{
    // The peer sends progress notes, then the answer, in one go: finished() comes after
    // every note has been received(), every time.
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-order"), pair.why.constData());
    QStringList log;
    pair.onReceived([&log](const OrvIPCData &m) { log << m.content; });
    for (int round = 0; round < 10; ++round) {
        log.clear();
        pair.peer->command(QStringLiteral("answer-after 5"));
        QVERIFY(pair.peer->waitFor(QStringLiteral("armed")));
        OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("question"), QStringLiteral("job")), 10000);
        Finish finish;
        finish.log = &log;
        finish.watch(reply);
        QTRY_COMPARE_WITH_TIMEOUT(finish.count, 1, 10000);
        QCOMPARE(finish.content, QStringLiteral("finished"));
        QCOMPARE(log, (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"),
                                   QStringLiteral("3"), QStringLiteral("4"),
                                   QStringLiteral("finished answered")}));
        delete reply;
    }
}

void tst_Reply::requestFromReceivedSlot()
{
    // A request made inside a received() slot: the slot returns at once, and the answer
    // comes in its turn, after the messages that arrived before it.
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-slot"), pair.why.constData());
    pair.peer->command(QStringLiteral("answer-after 2"));
    QVERIFY(pair.peer->waitFor(QStringLiteral("armed")));
    QStringList log;
    Finish finish;
    finish.log = &log;
    bool returned = false;
    pair.onReceived([&](const OrvIPCData &m) {
        log << m.content;
        if (m.content != QLatin1String("go"))
            return;
        OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("question"), QStringLiteral("from a slot")), 10000);
        finish.watch(reply);
        connect(reply, &OrvIPCReply::finished, reply, &QObject::deleteLater);
        returned = !reply->isFinished();
    });
    pair.peer->command(QStringLiteral("send note go"));
    QTRY_COMPARE_WITH_TIMEOUT(finish.count, 1, 10000);
    QVERIFY(returned);
    QCOMPARE(log, (QStringList{QStringLiteral("go"), QStringLiteral("0"), QStringLiteral("1"),
                               QStringLiteral("finished answered")}));
    QCOMPARE(finish.content, QStringLiteral("finished"));
}

void tst_Reply::fromWorkerThread()
{
    // Requested on a thread of our own with an event loop: the reply lives there, has no
    // parent, and finishes there, answered or timed out.
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-thread"), pair.why.constData());
    pair.peer->command(QStringLiteral("answer-after 3"));
    QVERIFY(pair.peer->waitFor(QStringLiteral("armed")));

    struct Seen
    {
        OrvIPCReply::Outcome outcome = OrvIPCReply::Pending;
        QString content;
        bool parentless = false;
        bool onWorker = false;
    } answered, timedOut;
    bool finished = false;
    std::mutex mutex;
    auto worker = std::make_unique<Worker>(mutex, [&](QEventLoop &loop) {
        QThread *const self = QThread::currentThread();
        OrvIPCReply *a = pair.request(OrvIPCData(QStringLiteral("question"), QStringLiteral("a")), 20000);
        OrvIPCReply *b = pair.request(OrvIPCData(QStringLiteral("unanswered"), QStringLiteral("b")), 200);
        int left = 2;
        const auto record = [&, self](OrvIPCReply *reply, Seen *seen) {
            QObject::connect(reply, &OrvIPCReply::finished, reply, [&, reply, seen, self] {
                const std::lock_guard<std::mutex> lock(mutex);
                seen->outcome = reply->outcome();
                seen->content = reply->content();
                seen->parentless = reply->parent() == nullptr;
                seen->onWorker = QThread::currentThread() == self && reply->thread() == self;
                if (--left == 0) {
                    finished = true;
                    loop.quit();
                }
            });
        };
        record(a, &answered);
        record(b, &timedOut);
        loop.exec();
        delete a;
        delete b;
    });
    QVERIFY(worker->waitFor(finished));
    QTRY_VERIFY_WITH_TIMEOUT(worker->done(), 10000);
    worker.reset();
    QCOMPARE(answered.outcome, OrvIPCReply::Answered);
    QCOMPARE(answered.content, QStringLiteral("finished"));
    QVERIFY(answered.parentless);
    QVERIFY(answered.onWorker);
    QCOMPARE(timedOut.outcome, OrvIPCReply::TimedOut);
    QVERIFY(timedOut.onWorker);
}

void tst_Reply::deletedEarly()
{
    // Deleted while it waits: no finished(), and its answer is received(); a reply
    // deleted from its own finished() slot with deleteLater() goes cleanly.
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-delete"), pair.why.constData());
    QList<OrvIPCData> received;
    pair.onReceived([&received](const OrvIPCData &m) { received << m; });
    OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("gone")), 20000);
    Finish finish;
    finish.watch(reply);
    const QString id = reply->id();
    QTest::qWait(20);
    delete reply;
    pair.peer->command(QStringLiteral("answer %1 late").arg(id));
    QVERIFY(pair.peer->waitFor(QStringLiteral("answered")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
    QCOMPARE(received.at(0).id, id.toLatin1());
    QCOMPARE(finish.count, 0);

    pair.peer->command(QStringLiteral("echo"));
    QVERIFY(pair.peer->waitFor(QStringLiteral("echoing")));
    QPointer<OrvIPCReply> second = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("x")), 20000);
    connect(second.data(), &OrvIPCReply::finished, second.data(), &QObject::deleteLater);
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 10000);
}

void tst_Reply::endpointDestroyedWhilePending()
{
    // Destroying the endpoint finishes what waits: the endpoint's own reply before it is
    // deleted with the endpoint, a worker's reply on the worker, which outlives it.
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-destroyed"), pair.why.constData());
    QStringList log;
    OrvIPCReply *own = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("own")));
    Finish finish;
    finish.log = &log;
    finish.watch(own);
    connect(own, &QObject::destroyed, [&log] { log << QStringLiteral("destroyed"); });

    bool requested = false;
    bool finished = false;
    bool release = false;
    std::condition_variable released;
    OrvIPCReply::Outcome workerOutcome = OrvIPCReply::Pending;
    int workerFinished = 0;
    std::mutex mutex;
    auto worker = std::make_unique<Worker>(mutex, [&](QEventLoop &loop) {
        OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("q"), QStringLiteral("theirs")));
        QObject::connect(reply, &OrvIPCReply::finished, reply, [&, reply] {
            const std::lock_guard<std::mutex> lock(mutex);
            workerOutcome = reply->outcome();
            ++workerFinished;
            finished = true;
            loop.quit();
        });
        {
            const std::lock_guard<std::mutex> lock(mutex);
            requested = true;
        }
        loop.exec();
        // the endpoint is gone: a late look, then the reply goes
        std::unique_lock<std::mutex> lock(mutex);
        released.wait_for(lock, std::chrono::seconds(20), [&release] { return release; });
        lock.unlock();
        QTest::qWait(50);
        delete reply;
    });
    QVERIFY(worker->waitFor(requested));
    QTest::qWait(50);
    pair.destroyEndpoint();
    QCOMPARE(log, (QStringList{QStringLiteral("finished aborted"), QStringLiteral("destroyed")}));
    QVERIFY(worker->waitFor(finished));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
        released.notify_all();
    }
    QTRY_VERIFY_WITH_TIMEOUT(worker->done(), 10000);
    worker.reset();
    QCOMPARE(workerOutcome, OrvIPCReply::Aborted);
    QCOMPARE(workerFinished, 1);
}

void tst_Reply::functorWithContext()
{
    // The functor form: f(reply) once it has finished, then the reply goes; a context
    // destroyed first means no call, and the reply goes all the same.
    Pair pair;
    QVERIFY2(pair.open(false, "reply-functor"), pair.why.constData());
    pair.peer->command(QStringLiteral("echo"));
    QVERIFY(pair.peer->waitFor(QStringLiteral("echoing")));

    auto context = std::make_unique<QObject>();
    int calls = 0;
    QString content;
    QPointer<OrvIPCReply> seen;
    pair.client->request(OrvIPCData(QStringLiteral("q"), QStringLiteral("f")), 10000, context.get(),
                         [&](OrvIPCReply *reply) {
                             ++calls;
                             seen = reply;
                             content = reply->content();
                         });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QCOMPARE(content, QStringLiteral("echo:f"));
    QTRY_VERIFY_WITH_TIMEOUT(seen.isNull(), 5000);

    // a context that goes first: no call, and the reply is deleted, not leaked
    QPointer<OrvIPCReply> orphan = pair.client->request(OrvIPCData(QStringLiteral("q"), QStringLiteral("g")), 10000);
    orphan->onFinished(context.get(), [&calls](OrvIPCReply *) { ++calls; });
    context.reset();
    QTRY_VERIFY_WITH_TIMEOUT(orphan.isNull(), 5000);
    QTest::qWait(100);
    QCOMPARE(calls, 1);
}

void tst_Reply::tenThousandInFlight()
{
    // 10,000 requests before any answer is read: each finishes once with its own answer,
    // and no finished() runs inside another (no nested event loop: the stack stays flat).
    QFETCH(bool, weServe);
    Pair pair;
    QVERIFY2(pair.open(weServe, "reply-many"), pair.why.constData());
    pair.peer->command(QStringLiteral("echo"));
    QVERIFY(pair.peer->waitFor(QStringLiteral("echoing")));

    constexpr int count = 10000;
    int depth = 0;
    int deepest = 0;
    int done = 0;
    int wrong = 0;
    quintptr lowest = ~quintptr(0);
    quintptr highest = 0;
    for (int i = 0; i < count; ++i) {
        OrvIPCReply *reply = pair.request(OrvIPCData(QStringLiteral("q"), QString::number(i)), 60000);
        connect(reply, &OrvIPCReply::finished, reply, [&, reply, i] {
            ++depth;
            deepest = qMax(deepest, depth);
            const quintptr frame = quintptr(__builtin_frame_address(0));
            lowest = qMin(lowest, frame);
            highest = qMax(highest, frame);
            if (reply->outcome() != OrvIPCReply::Answered || reply->content() != QStringLiteral("echo:%1").arg(i))
                ++wrong;
            ++done;
            reply->deleteLater();
            --depth;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(done, count, 120000);
    QCOMPARE(wrong, 0);
    QCOMPARE(deepest, 1);
    // every finished() ran at about the same depth of the stack
    QVERIFY2(highest - lowest < 16 * 1024, qPrintable(QString::number(highest - lowest)));
}

QTEST_MAIN(tst_Reply)
#include "tst_reply.moc"
