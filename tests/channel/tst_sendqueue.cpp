// SPDX-License-Identifier: MIT
#include "OrvIPCData.h"
#include "OrvIPCSendQueue_p.h"

#include <QtTest/QtTest>

#include <atomic>
#include <thread>

namespace {

OrvIPCRunnable job(int contentUnits)
{
    return OrvIPCRunnable(OrvIPCData(QStringLiteral("t"), QString(contentUnits, QLatin1Char('x'))));
}

QByteArray framesOf(const OrvIPCSendQueue::Batch &batch)
{
    QByteArray frames(int(batch.bytes), Qt::Uninitialized);
    char *p = frames.data();
    for (const OrvIPCRunnable &j : batch.jobs) {
        j.run(p);
        p += j.frameSize();
    }
    return frames;
}

} // namespace

class tst_SendQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void batchBounds_data();
    void batchBounds();
    void framesHandedOverInOrder();
    void connectionEndDropsEverything();
    void directOnlyWithNothingAhead();
    void stopEndsAWaitingTake();
};

void tst_SendQueue::batchBounds_data()
{
    // a batch holds at most maxBatchJobs jobs and maxBatchBytes bytes, but always at
    // least one job, however large
    QTest::addColumn<int>("jobs");
    QTest::addColumn<int>("units");
    QTest::addColumn<QList<int>>("batches");
    const int bound = int(OrvIPCSendQueue::maxBatchBytes);
    QTest::newRow("small jobs: by count") << 600 << 8 << QList<int>{256, 256, 88};
    QTest::newRow("a third of the bound each") << 5 << bound / 6 << QList<int>{2, 2, 1};
    QTest::newRow("each over the bound") << 3 << bound << QList<int>{1, 1, 1};
}

void tst_SendQueue::batchBounds()
{
    QFETCH(int, jobs);
    QFETCH(int, units);
    QFETCH(QList<int>, batches);
    OrvIPCSendQueue queue;
    queue.setConnected(true);
    for (int i = 0; i < jobs; ++i)
        queue.push(job(units));
    QList<int> sizes;
    OrvIPCSendQueue::Batch batch;
    while (sizes.size() < batches.size() && queue.takeBatch(batch, false)) {
        sizes << int(batch.jobs.size());
        qint64 bytes = 0;
        for (const OrvIPCRunnable &j : batch.jobs)
            bytes += j.frameSize();
        QCOMPARE(batch.bytes, bytes);
        QVERIFY(batch.jobs.size() == 1 || batch.bytes <= OrvIPCSendQueue::maxBatchBytes);
        queue.finishBatch(batch, QByteArray());
    }
    QCOMPARE(sizes, batches);
    QVERIFY(queue.hasFramed(quint64(jobs)));
}

void tst_SendQueue::framesHandedOverInOrder()
{
    OrvIPCSendQueue queue;
    for (int i = 0; i < 3; ++i)
        queue.push(job(i));
    OrvIPCSendQueue::Batch batch;
    queue.setConnected(true);
    QVERIFY(queue.takeBatch(batch, false));
    QCOMPARE(int(batch.jobs.size()), 3);
    const QByteArray first = framesOf(batch);
    QVERIFY(queue.finishBatch(batch, first));    // the owner is to be woken
    queue.push(job(7));
    QVERIFY(queue.takeBatch(batch, false));
    const QByteArray second = framesOf(batch);
    QVERIFY(!queue.finishBatch(batch, second));  // already told, not yet served
    QCOMPARE(queue.takeFrames(), (QList<QByteArray>{first, second}));

    // frames that cannot be written yet go back in front of newer ones
    queue.push(job(8));
    QVERIFY(queue.takeBatch(batch, false));
    const QByteArray third = framesOf(batch);
    queue.finishBatch(batch, third);
    queue.returnFrames({first});
    QCOMPARE(queue.takeFrames(), (QList<QByteArray>{first, third}));
    QVERIFY(queue.hasFramed(queue.sendCount()));
}

void tst_SendQueue::connectionEndDropsEverything()
{
    // queued jobs, framed frames and the batch being framed all go with the connection
    OrvIPCSendQueue queue;
    queue.setConnected(true);
    queue.push(job(1));
    queue.push(job(2));
    OrvIPCSendQueue::Batch inFlight;
    QVERIFY(queue.takeBatch(inFlight, false));
    queue.push(job(3));
    queue.dropAll();
    QVERIFY(!queue.finishBatch(inFlight, framesOf(inFlight)));
    queue.setConnected(true);
    QVERIFY(queue.takeFrames().isEmpty());
    QVERIFY(queue.hasFramed(queue.sendCount()));   // flush() does not wait for them
    QVERIFY(queue.claimDirect());                  // and nothing is ahead any more
}

void tst_SendQueue::directOnlyWithNothingAhead()
{
    OrvIPCSendQueue queue;
    QVERIFY(!queue.claimDirect());   // not connected
    queue.setConnected(true);
    QVERIFY(queue.claimDirect());
    queue.push(job(1));
    QVERIFY(!queue.claimDirect());   // queued
    OrvIPCSendQueue::Batch batch;
    QVERIFY(queue.takeBatch(batch, false));
    QVERIFY(!queue.claimDirect());   // being framed
    queue.finishBatch(batch, framesOf(batch));
    QVERIFY(!queue.claimDirect());   // framed, not yet written
    QCOMPARE(queue.takeFrames().size(), 1);
    QVERIFY(queue.claimDirect());
    QCOMPARE(queue.sendCount(), quint64(3));
    QVERIFY(queue.hasFramed(3));
}

void tst_SendQueue::stopEndsAWaitingTake()
{
    OrvIPCSendQueue queue;
    std::atomic<int> result{-1};
    std::thread sender([&] {
        OrvIPCSendQueue::Batch batch;
        result = queue.takeBatch(batch, true) ? 1 : 0;
    });
    queue.push(job(1));   // no connection: nothing to take yet
    QTest::qSleep(20);
    QCOMPARE(result.load(), -1);
    queue.stop();
    sender.join();        // a hang here fails by the test's timeout
    QCOMPARE(result.load(), 0);
}

QTEST_APPLESS_MAIN(tst_SendQueue)
#include "tst_sendqueue.moc"
