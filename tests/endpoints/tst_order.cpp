// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "PeerSides.h"
#include "TestNames.h"

#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// The order in which a host sees what its peer sent: every message once and in the
// peer's order, a connection's end after all of them, a post() that returns only after
// what came before its answer, received() never re-entered, and nothing delivered on
// the old thread after a move.

namespace {

bool openSides(Sides &sides, bool weServe, const char *tag)
{
    return sides.openAttached(weServe, uniqueSocketName(tag));
}

} // namespace

class tst_Order : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sides_data();
    void answerComesAfterEarlierMessages_data() { sides_data(); }
    void answerComesAfterEarlierMessages();
    void unansweredPostReturnsAfterCrashed_data() { sides_data(); }
    void unansweredPostReturnsAfterCrashed();
    void bufferedRequestsNestOnce_data() { sides_data(); }
    void bufferedRequestsNestOnce();
    void moveFromReceivedSlot_data() { sides_data(); }
    void moveFromReceivedSlot();
};

void tst_Order::initTestCase()
{
    OrvIPCData::registerMetaType();
}

void tst_Order::sides_data()
{
    addSidesData();
}

void tst_Order::answerComesAfterEarlierMessages()
{
    // The peer sends progress notes, then the answer, in one go: post() returns with
    // the answer only once every note has been received(), every time.
    QFETCH(bool, weServe);
    Sides pair;
    QVERIFY2(openSides(pair, weServe, "order-answer"), pair.why.constData());
    QStringList notes;
    pair.onReceived([&notes](const OrvIPCData &m) { notes << m.content; });
    for (int round = 0; round < 20; ++round) {
        notes.clear();
        pair.peer->command(QStringLiteral("answer-after 5"));
        QVERIFY(pair.peer->waitFor(QStringLiteral("armed")));
        bool answered = false;
        const QString reply = pair.post(OrvIPCData(QStringLiteral("question"), QStringLiteral("job")), 10000, &answered);
        QVERIFY(answered);
        QCOMPARE(reply, QStringLiteral("finished"));
        QCOMPARE(notes, (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"),
                                     QStringLiteral("3"), QStringLiteral("4")}));
    }
}

void tst_Order::unansweredPostReturnsAfterCrashed()
{
    // The peer dies while we wait: post() returns empty only after crashed(), so at that
    // point a host can tell "gone" from "slow".
    QFETCH(bool, weServe);
    Sides pair;
    QVERIFY2(openSides(pair, weServe, "order-dead"), pair.why.constData());
    int crashed = 0;
    pair.onCrashed([&crashed] { ++crashed; });
    QTimer::singleShot(100, pair.endpoint(), [&pair] { pair.peer->process().kill(); });
    bool answered = true;
    const HangGuard guard("post() while the peer dies");
    const QString reply = pair.post(OrvIPCData(QStringLiteral("question"), QStringLiteral("never")), -1, &answered);
    QVERIFY(!answered);
    QCOMPARE(reply, QString());
    QCOMPARE(crashed, 1);
}

void tst_Order::bufferedRequestsNestOnce()
{
    // Every message of a large burst asks a question from its received() slot. Whatever
    // is buffered, no received() starts inside another: the nested post() waits with
    // deliveries held, and its answer still reaches it. (Nesting per message ran the
    // stack out at about 12,000.)
    QFETCH(bool, weServe);
    Sides pair;
    QVERIFY2(openSides(pair, weServe, "order-nest"), pair.why.constData());
    pair.peer->command(QStringLiteral("echo"));
    QVERIFY(pair.peer->waitFor(QStringLiteral("echoing")));
    constexpr int count = 12000;
    int depth = 0;
    int deepest = 0;
    int got = 0;
    int outOfOrder = 0;
    int answered = 0;
    pair.onReceived([&](const OrvIPCData &m) {
        if (m.content != QString::number(got))
            ++outOfOrder;
        ++got;
        ++depth;
        deepest = qMax(deepest, depth);
        bool ok = false;
        const QString reply = pair.post(OrvIPCData(QStringLiteral("q"), m.content), 10000, &ok);
        if (ok && reply == QStringLiteral("echo:") + m.content)
            ++answered;
        --depth;
    });
    pair.peer->command(QStringLiteral("burst %1").arg(count));
    QTRY_COMPARE_WITH_TIMEOUT(got, count, 120000);
    QCOMPARE(deepest, 1);
    QCOMPARE(outOfOrder, 0);
    QCOMPARE(answered, count);
}

void tst_Order::moveFromReceivedSlot()
{
    // The first message's slot moves the endpoint to a worker thread: the rest of the
    // batch, already decoded on this thread, and everything after it are delivered there,
    // once each and in order, and this thread delivers nothing more.
    QFETCH(bool, weServe);
    Sides pair;
    QVERIFY2(openSides(pair, weServe, "order-move"), pair.why.constData());
    // their slots would be queued calls across threads
    pair.serverWatcher.reset();
    pair.clientWatcher.reset();

    constexpr int count = 2000;
    // The worker's loop starts once the endpoint has moved, ordered by our own mutex,
    // which ThreadSanitizer sees (Qt's own locks it does not); it ends itself, and the
    // endpoint is destroyed there.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable changed;
        QThread *thread = nullptr;
        QEventLoop *loop = nullptr;
        bool moved = false;
        int got = 0;
        int outOfOrder = 0;
        int wrongThread = 0;
    } shared;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        QEventLoop loop;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.thread = QThread::currentThread();
            shared.loop = &loop;
            shared.changed.notify_all();
            shared.changed.wait(lock, [&shared] { return shared.moved; });
        }
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        if (pair.client)
            pair.client->disconnectFromServer();   // else it waits for the server to hang up
        pair.server.reset();
        pair.client.reset();
        finished = true;
    });
    const std::unique_ptr<std::thread, void (*)(std::thread *)> joiner(&worker, [](std::thread *t) {
        t->join();
    });
    QThread *workerThread;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.changed.wait(lock, [&shared] { return shared.thread != nullptr; });
        workerThread = shared.thread;
    }
    struct Release   // a check that fails below still lets the worker run and end
    {
        Shared &shared;
        ~Release()
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.moved = true;
            shared.changed.notify_all();
        }
    } release{shared};

    QThread *const mainThread = QThread::currentThread();
    QObject *endpoint = pair.endpoint();
    // direct: the slot sees the thread that emits
    pair.onReceived([&shared, endpoint, mainThread, workerThread](const OrvIPCData &m) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        const int n = shared.got++;
        if (m.content != QString::number(n))
            ++shared.outOfOrder;
        if (QThread::currentThread() != (n == 0 ? mainThread : workerThread))
            ++shared.wrongThread;
        if (n == 0) {
            lock.unlock();
            endpoint->moveToThread(workerThread);
            lock.lock();
            shared.moved = true;
            shared.changed.notify_all();
        }
        if (shared.got == count)
            shared.loop->quit();   // on the worker
    }, Qt::DirectConnection);
    // the whole burst is in our socket before this thread reads any of it, so the move
    // happens with most of it decoded and not yet delivered
    pair.peer->command(QStringLiteral("burst %1").arg(count));
    QVERIFY(pair.peer->waitFor(QStringLiteral("queued"), nullptr, 15000, false));
    QThread::msleep(200);
    QTRY_VERIFY_WITH_TIMEOUT(finished.load(), 40000);
    std::lock_guard<std::mutex> lock(shared.mutex);
    QCOMPARE(shared.got, count);
    QCOMPARE(shared.outOfOrder, 0);
    QCOMPARE(shared.wrongThread, 0);
}

QTEST_MAIN(tst_Order)
#include "tst_order.moc"
