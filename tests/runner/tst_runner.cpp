// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCBlockRunner.h>

#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#ifndef ORVIPC_RUNNER_PROBE
#  error "ORVIPC_RUNNER_PROBE must name the probe executable"
#endif

namespace {

constexpr int probeBoundMs = 120000;
constexpr int workerBoundMs = 20000;

// an instance of our own, set up as the library sets up its global one; the global one is
// left alone here (its tests run in the probe, one process each)
class LocalRunner : public OrvIPCBlockRunner
{
public:
    using OrvIPCBlockRunner::doInit;
};

// a worker that never came back is left behind: it cannot be joined
void joinOrLeave(std::thread &worker, bool finished)
{
    if (finished)
        worker.join();
    else
        worker.detach();
}

} // namespace

class tst_Runner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emissionWithoutInitRunsNothing();
    void emissionAfterInit();
    void scenario_data();
    void scenario();
    void unloadedBeforeTheApplicationGoes();
};

void tst_Runner::emissionWithoutInitRunsNothing()
{
    OrvIPCBlockRunner runner;
    std::atomic<int> runs{0};
    std::promise<void> returned;
    std::future<void> hasReturned = returned.get_future();
    std::thread worker([&] {
        runner.signBlockingRun([&runs] { ++runs; });
        returned.set_value();
    });
    // no event processing here: the call must not need this thread to come back
    const bool ok = hasReturned.wait_for(std::chrono::milliseconds(workerBoundMs))
                    == std::future_status::ready;
    joinOrLeave(worker, ok);
    QVERIFY2(ok, "signBlockingRun waited for a receiver");
    QCoreApplication::processEvents();
    QCOMPARE(runs.load(), 0);
}

// doInit twice still connects once; a throwing function stays where it runs and the event
// loop goes on
void tst_Runner::emissionAfterInit()
{
    LocalRunner runner;
    runner.doInit();
    runner.doInit();

    // on the object's own thread: at once, instead of waiting for itself
    int onOwnThread = 0;
    runner.signBlockingRun([&onOwnThread] { ++onOwnThread; });
    QCOMPARE(onOwnThread, 1);

    int runs = 0;
    bool onMain = false;
    bool threwToEmitter = false;
    int afterThrow = 0;
    std::atomic<bool> returned{false};
    const QThread *mainThread = QThread::currentThread();
    std::thread worker([&] {
        runner.signBlockingRun([&] {
            ++runs;
            onMain = QThread::currentThread() == mainThread;
        });
        try {
            runner.signBlockingRun([] { throw std::runtime_error("boom"); });
        } catch (...) {
            threwToEmitter = true;
        }
        runner.signBlockingRun([&afterThrow] { ++afterThrow; });
        returned = true;
    });
    // turns the event loop meanwhile, for the hand-overs
    const bool ok = QTest::qWaitFor([&] { return returned.load(); }, workerBoundMs);
    joinOrLeave(worker, ok);
    QVERIFY2(ok, "a hand-over never came back");

    QCOMPARE(runs, 1);
    QVERIFY(onMain);
    QVERIFY(!threwToEmitter);
    QCOMPARE(afterThrow, 1);
}

void tst_Runner::scenario_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"before-init", "after-init-worker", "after-init-main", "init-twice",
                             "concurrent", "hand-over-exceptions", "no-application",
                             "application-elsewhere", "application-gone-while-waiting",
                             "application-gone-stress"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

// each scenario needs the library's global runner fresh, so it runs in a process of its own
void tst_Runner::scenario()
{
    QFETCH(QString, name);
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral(ORVIPC_RUNNER_PROBE), {name});
    QVERIFY2(probe.waitForStarted(probeBoundMs), qPrintable(probe.errorString()));
    const bool finished = probe.waitForFinished(probeBoundMs);
    if (!finished) {
        probe.kill();
        probe.waitForFinished(probeBoundMs);
    }
    const QByteArray output = probe.readAll();
    const bool passed = finished && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    if (!passed) {
        // in full: a test message would be cut short
        std::fprintf(stderr, "--- runner_probe %s ---\n%s--- end ---\n", qPrintable(name),
                     output.constData());
    }
    QVERIFY2(finished, "probe hung, its output is above");
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit, "probe crashed, its output is above");
    QCOMPARE(probe.exitCode(), 0);
}

// the runner watches the application object's end from inside Qt; a library unloaded
// before that must leave nothing of its own behind for Qt to call
void tst_Runner::unloadedBeforeTheApplicationGoes()
{
#ifndef ORVIPC_RUNNER_UNLOAD
    QSKIP("needs dlopen");
#else
    QProcess helper;
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(QStringLiteral(ORVIPC_RUNNER_UNLOAD), {QStringLiteral(ORVIPC_LIBRARY_FILE)});
    QVERIFY2(helper.waitForStarted(probeBoundMs), qPrintable(helper.errorString()));
    const bool finished = helper.waitForFinished(probeBoundMs);
    if (!finished) {
        helper.kill();
        helper.waitForFinished(probeBoundMs);
    }
    const QByteArray output = helper.readAll();
    QVERIFY2(finished, output.constData());
    if (helper.exitStatus() == QProcess::NormalExit && helper.exitCode() == 4)
        QSKIP("the library stayed loaded after dlclose: nothing to check");
    QVERIFY2(helper.exitStatus() == QProcess::NormalExit, "the helper crashed");
    QCOMPARE(helper.exitCode(), 0);
    QVERIFY(output.contains("application destroyed"));
#endif
}

QTEST_GUILESS_MAIN(tst_Runner)

#include "tst_runner.moc"
