// SPDX-License-Identifier: MIT
// One scenario of the main-thread runner per process: the runner's state is global, set
// once and never reset, so every scenario needs a process of its own.
//   runner_probe <case>
//   runner_probe application-gone-stress [rounds [seed]]
// Prints what it observed; exits 0 when that was right, 1 with the reasons otherwise,
// 3 when it got stuck (a hand-over that never came back).

#include <OrvIPC/OrvIPCBlockRunner.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QMetaType>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr auto stuckAfter = std::chrono::seconds(30);
constexpr auto stressStuckAfter = std::chrono::seconds(900);   // its rounds have bounds of their own
constexpr int loopBoundMs = 20000;

QThread *mainThread = nullptr;
int failures = 0;
int *appArgc = nullptr;   // for scenarios that make their own application
char **appArgv = nullptr;
std::vector<std::string> caseArguments;   // what followed the case's name

void report(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void expect(bool ok, const std::string &what)
{
    report(std::string(ok ? "ok:   " : "FAIL: ") + what);
    if (!ok)
        ++failures;
}

template <typename T>
void expectEqual(const T &actual, const T &expected, const std::string &what)
{
    const bool ok = actual == expected;
    std::string line = what;
    if (!ok)
        line += " (got " + std::to_string(actual) + ", expected " + std::to_string(expected) + ')';
    expect(ok, line);
}

void expectEqual(const std::string &actual, const std::string &expected, const std::string &what)
{
    expect(actual == expected,
           actual == expected ? what : what + " (got '" + actual + "', expected '" + expected + "')");
}

// exposes the protected thread test and set-up
struct Runner : OrvIPCBlockRunner
{
    using OrvIPCBlockRunner::doInit;
    using OrvIPCBlockRunner::inThread;
};

std::string threadName(const QThread *thread, const QThread *worker = nullptr)
{
    if (!thread)
        return "none";
    if (thread == mainThread)
        return "main";
    if (worker && thread == worker)
        return "worker";
    return "another thread";
}

// where proc ran, as seen from the caller: "main", "worker" (the caller, when it is not
// the main thread) or "none"
std::string ranOn(std::function<void()> proc = {})
{
    const QThread *caller = QThread::currentThread();
    const QThread *ranThread = nullptr;
    OrvIPCBlockRunner::start([&] {
        ranThread = QThread::currentThread();
        if (proc)
            proc();
    });
    return threadName(ranThread, caller == mainThread ? nullptr : caller);
}

// what start() let through to its caller
std::string thrownBy(std::function<void()> proc)
{
    try {
        OrvIPCBlockRunner::start(std::move(proc));
    } catch (const std::bad_function_call &) {
        return "bad_function_call";
    } catch (const std::system_error &e) {
        return e.code() == std::errc::operation_canceled ? "operation_canceled" : "system_error";
    } catch (const std::runtime_error &e) {
        return std::string("runtime_error: ") + e.what();
    } catch (int value) {
        return "int " + std::to_string(value);
    } catch (...) {
        return "something else";
    }
    return "nothing";
}

void throwBoom()
{
    throw std::runtime_error("boom");
}

// Runs body on fresh threads while this thread turns its event loop (if there is an
// application), so that their hand-overs can complete. std::thread rather than QThread:
// joining it is an ordering ThreadSanitizer can see.
void onWorkers(int count, const std::function<void(int)> &body)
{
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    const auto startAll = [&] {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&body, &done, i] {
                body(i);
                done.fetch_add(1);
            });
        }
    };

    // an event loop needs an application. the workers start from inside it, so that their
    // first hand-over finds it waiting, and finish without posting to it (a posted event
    // would be one more hand-over that ThreadSanitizer cannot see): it looks instead.
    if (QCoreApplication::instance()) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done.load() == count)
                loop.quit();
        });
        QTimer::singleShot(0, &loop, [&] {
            startAll();
            poll.start(10);
        });
        loop.exec();
    } else {
        startAll();
    }
    for (auto &thread : threads)
        thread.join();
}

void onWorker(const std::function<void()> &body)
{
    onWorkers(1, [&body](int) { body(); });
}

// Before init, every call runs on its caller's thread, exceptions included, even while the
// main thread's event loop would be there to take it.
void beforeInit()
{
    expectEqual(ranOn(), std::string("main"), "main thread: runs on main");
    std::string worker, empty, thrown;
    onWorker([&] {
        worker = ranOn();
        empty = thrownBy({});
        thrown = thrownBy(throwBoom);
    });
    expectEqual(worker, std::string("worker"), "worker: runs on the worker");
    expectEqual(empty, std::string("bad_function_call"), "worker: empty function");
    expectEqual(thrown, std::string("runtime_error: boom"), "worker: throwing function");
}

// After init, a worker's function runs on the main thread and start() returns after it.
void afterInitWorker()
{
    OrvIPCBlockRunner::init();
    expect(!Runner::inThread(), "inThread() false on main");
    std::string where;
    std::vector<int> written;
    bool workerInThread = false;
    onWorker([&] {
        workerInThread = Runner::inThread();
        std::vector<int> local;
        where = ranOn([&local] {
            // slow enough that a start() returning early would find nothing written yet
            QThread::msleep(50);
            local = {1, 2, 3};
        });
        written = local;
    });
    expect(workerInThread, "inThread() true on a worker");
    expectEqual(where, std::string("main"), "worker: runs on main");
    expect(written == std::vector<int>{1, 2, 3}, "worker: what the function wrote is there when start() returns");
}

// After init, the main thread runs its functions at once: before its event loop runs,
// and inside it.
void afterInitMain()
{
    OrvIPCBlockRunner::init();
    expectEqual(ranOn(), std::string("main"), "no event loop yet: runs on main, at once");
    expectEqual(thrownBy({}), std::string("bad_function_call"), "no event loop yet: empty function");
    expectEqual(thrownBy(throwBoom), std::string("runtime_error: boom"), "no event loop yet: throwing function");

    std::string inLoop = "not run";
    QTimer::singleShot(0, [&] {
        inLoop = ranOn();
        QCoreApplication::quit();
    });
    QTimer::singleShot(loopBoundMs, [] { QCoreApplication::exit(1); });
    expectEqual(QCoreApplication::exec(), 0, "event loop ended normally");
    expectEqual(inLoop, std::string("main"), "inside the event loop: runs on main");
}

// id and name of a registered meta-type, looked up by name
std::pair<int, std::string> registeredType(const char *name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QMetaType type = QMetaType::fromName(name);
    return {type.id(), type.isValid() ? type.name() : ""};
#else
    const int id = QMetaType::type(name);
    return {id, id != QMetaType::UnknownType ? QMetaType::typeName(id) : ""};
#endif
}

// A second init adds no second connection: a handed-over function runs once.
void initTwice()
{
    OrvIPCBlockRunner::init();
    OrvIPCBlockRunner::init();
    int runs = 0;
    int runsWhenReturned = -1;
    onWorker([&] {
        OrvIPCBlockRunner::start([&runs] { ++runs; });
        runsWhenReturned = runs;
    });
    QCoreApplication::processEvents();
    expectEqual(runsWhenReturned, 1, "runs once by the time start() returns");
    expectEqual(runs, 1, "runs once in all");

    const auto spaced = registeredType("std::function<void ()>");
    expect(spaced.first != QMetaType::UnknownType
               && spaced.first == registeredType("std::function<void()>").first,
           "the function type is registered as \"std::function<void ()>\"");
    expectEqual(spaced.second, std::string("std::function<void()>"), "its normalised name");
}

// Workers calling at once: each function runs once, on main, one at a time, and each
// caller sees its own.
void concurrent()
{
    OrvIPCBlockRunner::init();
    constexpr int workers = 8;
    constexpr int callsEach = 25;
    int total = 0;                       // touched on main only
    std::atomic<int> offMain{0};
    std::atomic<int> wrong{0};
    onWorkers(workers, [&](int) {
        for (int call = 0; call < callsEach; ++call) {
            int mine = 0;
            OrvIPCBlockRunner::start([&] {
                if (QThread::currentThread() != mainThread)
                    ++offMain;
                ++total;
                ++mine;
            });
            if (mine != 1)
                ++wrong;
        }
    });
    expectEqual(total, workers * callsEach, "every function ran");
    expectEqual(offMain.load(), 0, "no function ran off the main thread");
    expectEqual(wrong.load(), 0, "each caller's own function ran once when start() returned");
}

// On the hand-over, what the function throws comes back to the worker; the main thread's
// event loop goes on.
void handOverExceptions()
{
    OrvIPCBlockRunner::init();
    std::string empty, thrown, thrownInt, thrownWhere, after;
    onWorker([&] {
        empty = thrownBy({});
        const QThread *ranThread = nullptr;
        thrown = thrownBy([&ranThread] {
            ranThread = QThread::currentThread();
            throwBoom();
        });
        thrownWhere = threadName(ranThread);
        thrownInt = thrownBy([] { throw 42; });
        after = ranOn();
    });
    expectEqual(empty, std::string("bad_function_call"), "empty function reaches the worker");
    expectEqual(thrown, std::string("runtime_error: boom"), "exception reaches the worker");
    expectEqual(thrownWhere, std::string("main"), "the throwing function ran on main");
    expectEqual(thrownInt, std::string("int 42"), "an exception of any type reaches the worker");
    expectEqual(after, std::string("main"), "the next hand-over still works");

    bool fired = false;
    QTimer::singleShot(0, [&fired] { fired = true; QCoreApplication::quit(); });
    QTimer::singleShot(loopBoundMs, [] { QCoreApplication::exit(1); });
    expectEqual(QCoreApplication::exec(), 0, "event loop still runs");
    expect(fired, "a timer on main fires afterwards");
}

// With no application object every call runs on its caller, initialised or not; once an
// application exists, a worker's calls are handed over.
void noApplication()
{
    expect(!Runner::inThread(), "inThread() false on main without an application");
    std::string worker;
    bool workerInThread = true;
    onWorker([&] {
        worker = ranOn();
        workerInThread = Runner::inThread();
    });
    expectEqual(worker, std::string("worker"), "before init: runs on the worker");
    expect(!workerInThread, "inThread() false on a worker without an application");

    OrvIPCBlockRunner::init();
    expectEqual(ranOn(), std::string("main"), "after init, main: runs on main");
    expectEqual(thrownBy({}), std::string("bad_function_call"), "after init, main: empty function");
    std::string empty;
    onWorker([&] {
        worker = ranOn();
        empty = thrownBy({});
    });
    expectEqual(worker, std::string("worker"), "after init, worker: runs on the worker");
    expectEqual(empty, std::string("bad_function_call"), "after init, worker: empty function");

    int argc = 1;
    char name[] = "runner_probe";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    onWorker([&] { worker = ranOn(); });
    expectEqual(worker, std::string("main"), "application made later: worker's call runs on main");
}

// The library loaded on this thread, the application made on another: the runner belongs
// to this thread, and a start() here must not wait for itself.
void applicationElsewhere()
{
    std::mutex mutex;
    std::condition_variable changed;
    bool made = false;
    bool done = false;
    std::thread appThread([&] {
        int argc = 1;
        char name[] = "runner_probe";
        char *argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        std::unique_lock<std::mutex> lock(mutex);
        made = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return made; });
    }

    OrvIPCBlockRunner::init();
    expect(Runner::inThread(), "inThread() true: the application lives on another thread");
    expectEqual(ranOn(), std::string("main"), "start() on the runner's own thread runs at once");
    expectEqual(thrownBy(throwBoom), std::string("runtime_error: boom"), "and throws to its caller");

    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    appThread.join();
}

// The application object is destroyed while a worker's call waits for its thread: the
// call never runs, and start() must say so rather than return as if it had. Afterwards,
// with no application left, a call runs on its caller as before any application existed.
void applicationGoneWhileWaiting()
{
    auto app = std::make_unique<QCoreApplication>(*appArgc, appArgv);
    OrvIPCBlockRunner::init();
    Runner emitter;
    emitter.doInit();
    std::atomic<int> calling{0};
    std::atomic<bool> ran{false};
    std::atomic<bool> emittedRan{false};
    std::string outcome, after;
    std::thread worker([&] {
        ++calling;
        outcome = thrownBy([&ran] { ran = true; });
    });
    std::thread emitting([&] {
        ++calling;
        emitter.signBlockingRun([&emittedRan] { emittedRan = true; });
    });
    while (calling.load() < 2)
        std::this_thread::yield();
    // no event loop here: the calls stay queued until the application goes
    QThread::msleep(300);
    app.reset();
    worker.join();
    emitting.join();
    expectEqual(outcome, std::string("operation_canceled"), "start() throws: the function was never run");
    expect(!ran.load(), "the function did not run");
    expect(!emittedRan.load(), "signBlockingRun() returned, its function unrun");

    onWorker([&] { after = ranOn(); });
    expectEqual(after, std::string("worker"), "no application left: runs on the worker");
}

// Workers keep calling start() while the application object is destroyed at a random
// moment, round after round. Every call must come back: run on main while the application
// lived, cancelled without running, or, once the application has gone, run on its caller.
// A call that does not come back within the round's bound fails the process.
void applicationGoneStress()
{
    constexpr int workers = 4;
    constexpr auto roundBound = std::chrono::seconds(20);
    const int rounds = caseArguments.size() > 0 ? std::stoi(caseArguments[0]) : 2000;
    const unsigned seed = caseArguments.size() > 1 ? unsigned(std::stoul(caseArguments[1]))
                                                    : std::random_device{}();
    report("rounds " + std::to_string(rounds) + ", seed " + std::to_string(seed));
    std::mt19937 random(seed);
    OrvIPCBlockRunner::init();

    int wrongRounds = 0;
    long handedOverTotal = 0, cancelledTotal = 0;
    for (int round = 0; round < rounds; ++round) {
        auto app = std::make_unique<QCoreApplication>(*appArgc, appArgv);
        std::atomic<int> handedOver{0};
        std::atomic<int> cancelled{0};
        std::atomic<int> wrong{0};
        std::mutex mutex;
        std::condition_variable finished;
        int done = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < workers; ++i) {
            threads.emplace_back([&] {
                const QThread *self = QThread::currentThread();
                // ends with the first call that runs here: the application has gone
                for (bool more = true; more;) {
                    bool ran = false;
                    const QThread *where = nullptr;
                    const std::string outcome = thrownBy([&] {
                        ran = true;
                        where = QThread::currentThread();
                    });
                    if (outcome == "operation_canceled" && !ran) {
                        ++cancelled;
                    } else if (outcome == "nothing" && ran && where == mainThread) {
                        ++handedOver;
                    } else if (outcome == "nothing" && ran && where == self) {
                        more = false;
                    } else {
                        ++wrong;
                        more = false;
                    }
                }
                std::lock_guard<std::mutex> lock(mutex);
                ++done;
                finished.notify_all();
            });
        }

        // the moment: after a random number of completed hand-overs (none, at times), and
        // a random few spins more
        const int before = std::uniform_int_distribution<int>(-8, 24)(random);
        const int spins = std::uniform_int_distribution<int>(0, 2000)(random);
        const auto giveUp = std::chrono::steady_clock::now() + roundBound;
        while (handedOver.load() < before && std::chrono::steady_clock::now() < giveUp)
            QCoreApplication::processEvents();
        for (volatile int spin = 0; spin < spins; ++spin) {
        }
        app.reset();

        bool allBack;
        {
            std::unique_lock<std::mutex> lock(mutex);
            allBack = finished.wait_for(lock, roundBound, [&] { return done == workers; });
        }
        if (!allBack) {
            report("FAIL: round " + std::to_string(round) + ": a call never came back (seed "
                   + std::to_string(seed) + ")");
            std::_Exit(3);
        }
        for (auto &thread : threads)
            thread.join();
        if (wrong.load()) {
            report("FAIL: round " + std::to_string(round) + ": " + std::to_string(wrong.load())
                   + " call(s) came back wrong");
            ++wrongRounds;
        }
        handedOverTotal += handedOver.load();
        cancelledTotal += cancelled.load();
    }
    report("hand-overs run " + std::to_string(handedOverTotal) + ", cancelled "
           + std::to_string(cancelledTotal));
    expectEqual(wrongRounds, 0, "every call of every round came back right");
}

// Ends the process when a scenario hangs: a thread stuck in a hand-over cannot be joined.
class Watchdog
{
public:
    Watchdog(std::string scenario, std::chrono::seconds bound)
        : m_thread([this, scenario, bound] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_stop.wait_for(lock, bound, [this] { return m_stopped; })) {
                report("FAIL: " + scenario + " still running after "
                       + std::to_string(bound.count()) + " s");
                std::_Exit(3);
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_stop.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopped = false;
    std::thread m_thread;   // last: starts once the members it uses exist
};

} // namespace

int main(int argc, char **argv)
{
    const std::map<std::string, std::pair<bool, void (*)()>> cases = {
        // name: {needs an application, scenario}
        {"before-init", {true, beforeInit}},
        {"after-init-worker", {true, afterInitWorker}},
        {"after-init-main", {true, afterInitMain}},
        {"init-twice", {true, initTwice}},
        {"concurrent", {true, concurrent}},
        {"hand-over-exceptions", {true, handOverExceptions}},
        {"no-application", {false, noApplication}},
        {"application-elsewhere", {false, applicationElsewhere}},
        {"application-gone-while-waiting", {false, applicationGoneWhileWaiting}},
        {"application-gone-stress", {false, applicationGoneStress}},
    };
    const auto found = argc >= 2 ? cases.find(argv[1]) : cases.end();
    if (found == cases.end()) {
        std::fprintf(stderr, "usage: runner_probe <case>; cases:");
        for (const auto &entry : cases)
            std::fprintf(stderr, " %s", entry.first.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }

    Watchdog watchdog(found->first,
                      found->first == "application-gone-stress" ? stressStuckAfter : stuckAfter);
    mainThread = QThread::currentThread();
    appArgc = &argc;
    appArgv = argv;
    caseArguments.assign(argv + 2, argv + argc);
    std::unique_ptr<QCoreApplication> app;
    if (found->second.first)
        app = std::make_unique<QCoreApplication>(argc, argv);
    found->second.second();

    report(failures ? std::to_string(failures) + " check(s) failed" : "all checks passed");
    return failures ? 1 : 0;
}
