// SPDX-License-Identifier: MIT
#include "OrvIPCBlockRunner.h"

#include "OrvIPCWakeup.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>
#include <QtCore/QThread>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

namespace {

// One start() that waits for the runner's thread. It lives on its caller's stack; the
// runner's thread touches it only under the hand-over's lock, and only while it is queued
// or running.
struct PendingCall
{
    enum class State { Queued, Running, Ran, Cancelled };

    explicit PendingCall(const std::function<void()> *function) : proc(function) {}

    const std::function<void()> *proc;   // the caller's own: it outlives the call
    std::exception_ptr failure;    // what proc threw, for the caller
    State state = State::Queued;
    PendingCall *next = nullptr;   // the queue's link
    std::condition_variable changed;
};

// The hand-over of start(): calls queued by other threads, run one after another on the
// runner's thread, and released unrun when the application object goes. Queueing, the
// test for an application, running and cancelling all happen under the one lock, so a call
// is either queued while the application lives (and then runs or is cancelled) or sees
// that there is none. It allocates nothing and needs no destructor: an unloaded library
// leaves nothing of it behind.
struct HandOver
{
    std::mutex mutex;
    PendingCall *first = nullptr;   // the queue, linked through the callers' own records
    PendingCall *last = nullptr;
    QThread *appThread = nullptr;   // the living application's thread; null while there is none
    QObject *runner = nullptr;         // g_oRuner, and its thread: set once by doInit()
    QThread *runnerThread = nullptr;
    // rings the runner's thread: made with each application whose thread is the runner's,
    // as its notifier needs that application's event dispatcher
    OrvIPCWakeup *wakeup = nullptr;
    bool wakeUpPosted = false;      // a call of runQueued() is on its way to the runner's thread
};

HandOver g_handOver;   // constant-initialised: nothing runs at load

HandOver &handOver()
{
    return g_handOver;
}

// on the runner's thread, rung by the call that found no wake-up on its way
void runQueued()
{
    HandOver &h = handOver();
    std::unique_lock<std::mutex> lock(h.mutex);
    h.wakeUpPosted = false;
    // only the calls queued so far: later ones post a wake-up of their own, so that the
    // thread's other events get their turn in between
    const PendingCall *const lastSoFar = h.last;
    for (bool more = h.first != nullptr; more && h.first;) {
        PendingCall *call = h.first;
        h.first = call->next;
        if (!h.first)
            h.last = nullptr;
        more = call != lastSoFar;   // now: once notified, the address may be another's
        call->state = PendingCall::State::Running;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*call->proc)();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        call->failure = std::move(failure);
        call->state = PendingCall::State::Ran;
        // under the lock: once its caller sees Ran, the call and its condition are gone
        call->changed.notify_one();
    }
}

// from the application object's destructor (a post routine, registered once per application)
void applicationGoes()
{
    HandOver &h = handOver();
    OrvIPCWakeup *wakeup;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.appThread = nullptr;
        // a wake-up still on its way goes with the application, unrun
        h.wakeUpPosted = false;
        wakeup = h.wakeup;
        h.wakeup = nullptr;
        for (PendingCall *call = h.first; call;) {
            PendingCall *const next = call->next;
            call->state = PendingCall::State::Cancelled;
            call->changed.notify_one();
            call = next;
        }
        h.first = h.last = nullptr;
    }
    // while the application's event dispatcher still exists
    delete wakeup;
}

// from the constructor of each application object (a pre routine), and at once from init()
// for one that exists already
void applicationComes()
{
    // post routines are called once and then forgotten: one per application
    qAddPostRoutine(applicationGoes);
    HandOver &h = handOver();
    QThread *const appThread = QCoreApplication::instance()->thread();
    OrvIPCWakeup *wakeup = nullptr;
    std::lock_guard<std::mutex> lock(h.mutex);
    // a second call for the same application (init() while it is being made) keeps the first
    if (h.appThread == appThread && h.wakeup)
        return;
    if (appThread == h.runnerThread && QThread::currentThread() == h.runnerThread) {
        wakeup = new OrvIPCWakeup(nullptr);
        QObject::connect(wakeup, &OrvIPCWakeup::woken, wakeup, runQueued, Qt::DirectConnection);
    }
    h.appThread = appThread;
    h.wakeup = wakeup;
}


enum class HandedOver { No, Ran, Cancelled };

// Queues proc for the runner's thread and waits until it has run there or the application
// went. No: handOn(h), asked under the lock, found nothing to hand over to.
template <typename Test>
HandedOver handOverAndWait(const std::function<void()> &proc, std::exception_ptr &failure,
                           Test handOn)
{
    HandOver &h = handOver();
    PendingCall call(&proc);
    std::unique_lock<std::mutex> lock(h.mutex);
    if (!handOn(h))
        return HandedOver::No;
    (h.last ? h.last->next : h.first) = &call;
    h.last = &call;
    if (!h.wakeUpPosted) {
        h.wakeUpPosted = true;
        // under the lock: the application cannot go between the test and this. a descriptor
        // rather than Qt's posted events, whose queue the two threads would share unseen by
        // ThreadSanitizer; posted only where the library was loaded on another thread than
        // the application's
        if (h.wakeup)
            h.wakeup->wake();
        else
            QMetaObject::invokeMethod(h.runner, [] { runQueued(); }, Qt::QueuedConnection);
    }
    call.changed.wait(lock, [&call] {
        return call.state == PendingCall::State::Ran || call.state == PendingCall::State::Cancelled;
    });
    failure = call.failure;
    return call.state == PendingCall::State::Ran ? HandedOver::Ran : HandedOver::Cancelled;
}

} // namespace

// built during the library's static initialisation, before any application object exists:
// the constructor must not need one
OrvIPCBlockRunner OrvIPCBlockRunner::g_oRuner;

namespace {
// the library unloaded before the application object goes: Qt must not call into code that
// is gone, and what the application's end would release goes now (the wake-up only on its
// own thread)
struct AtUnload
{
    ~AtUnload()
    {
        qRemovePostRoutine(applicationGoes);
        if (g_handOver.wakeup && g_handOver.wakeup->thread() == QThread::currentThread())
            applicationGoes();
    }
} atUnload;
} // namespace

OrvIPCBlockRunner::OrvIPCBlockRunner(QObject *parent)
    : QObject(parent)
{
}

OrvIPCBlockRunner::~OrvIPCBlockRunner() = default;

void OrvIPCBlockRunner::init()
{
    g_oRuner.doInit();
}

void OrvIPCBlockRunner::doInit()
{
    // Qt keeps a pre routine for every application made later, and calls it at once when
    // one exists; so the hand-over knows of every application from here on
    static std::once_flag watching;
    std::call_once(watching, [] {
        {
            HandOver &h = handOver();
            std::lock_guard<std::mutex> lock(h.mutex);
            h.runner = &g_oRuner;
            h.runnerThread = g_oRuner.thread();
        }
        qAddPreRoutine(applicationComes);
    });
    if (m_initialised)
        return;
    m_initialised = true;
    // Qt 5 refuses a queued connection whose argument type it does not know by name
    qRegisterMetaType<std::function<void()>>("std::function<void ()>");
    // directly: onBlockingRun hands the function over itself, through the queue of start(),
    // which the application's end releases and ThreadSanitizer sees
    connect(this, SIGNAL(blockingRun(std::function<void()>)),
            this, SLOT(onBlockingRun(std::function<void()>)), Qt::DirectConnection);
}

bool OrvIPCBlockRunner::inThread()
{
    const QThread *current = QThread::currentThread();
    const QCoreApplication *app = QCoreApplication::instance();
    return current && app && app->thread() != current;
}

void OrvIPCBlockRunner::start(std::function<void()> proc)
{
    if (!g_oRuner.m_initialised) {
        proc();
        return;
    }

    const QThread *current = QThread::currentThread();
    std::exception_ptr failure;
    // directly also on g_oRuner's own thread, which would otherwise wait for itself (it
    // is the application's thread unless the library was loaded on another one)
    const HandedOver outcome = handOverAndWait(proc, failure, [current](const HandOver &h) {
        return current && h.appThread && h.appThread != current && h.runnerThread != current;
    });
    switch (outcome) {
    case HandedOver::No:
        proc();   // nothing to hand over to
        return;
    case HandedOver::Cancelled:
        throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                "OrvIPCBlockRunner::start: the application ended before the function ran");
    case HandedOver::Ran:
        if (failure)
            std::rethrow_exception(failure);
        return;
    }
}

void OrvIPCBlockRunner::signBlockingRun(std::function<void()> proc)
{
    Q_EMIT blockingRun(proc);
}

void OrvIPCBlockRunner::onBlockingRun(const std::function<void()> &proc)
{
    // nobody to hand an exception to: an emission has no result
    const auto runHere = [&proc] {
        try {
            proc();
        } catch (...) {
        }
    };
    QThread *const current = QThread::currentThread();
    if (thread() == current) {
        runHere();
        return;
    }
    // the queue serves the runner's thread while an application lives there; it drops a
    // function the application's end leaves unrun
    std::exception_ptr dropped;
    QThread *const target = thread();
    const HandedOver outcome = handOverAndWait(proc, dropped, [current, target](const HandOver &h) {
        return current && h.wakeup && target == h.runnerThread && h.appThread == target;
    });
    if (outcome == HandedOver::No) {
        // elsewhere Qt's own blocking hand-over, as the object's thread has no wake-up of ours
        QMetaObject::invokeMethod(this, runHere, Qt::BlockingQueuedConnection);
    }
}
