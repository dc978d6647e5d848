// SPDX-License-Identifier: MIT
#include "OrvIPCBlockRunner.h"

#include "OrvIPCTsan.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaType>
#include <QtCore/QThread>

#include <exception>
#include <system_error>

// built during the library's static initialisation, before any application object exists:
// the constructor must not need one
OrvIPCBlockRunner OrvIPCBlockRunner::g_oRuner;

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
    if (m_initialised)
        return;
    m_initialised = true;
    // Qt 5 refuses a queued connection whose argument type it does not know by name
    qRegisterMetaType<std::function<void()>>("std::function<void ()>");
    // by signature, not by member pointer: the call then goes through the meta-object, which
    // touches nothing of the emitter's once the slot has returned (see onBlockingRun)
    connect(this, SIGNAL(blockingRun(std::function<void()>)),
            this, SLOT(onBlockingRun(std::function<void()>)), Qt::BlockingQueuedConnection);
}

bool OrvIPCBlockRunner::inThread()
{
    const QThread *current = QThread::currentThread();
    const QCoreApplication *app = QCoreApplication::instance();
    return current && app && app->thread() != current;
}

void OrvIPCBlockRunner::start(std::function<void()> proc)
{
    // directly also on g_oRuner's own thread, which would otherwise wait for itself (it
    // is the application's thread unless the library was loaded on another one)
    if (!g_oRuner.m_initialised || !inThread() || g_oRuner.thread() == QThread::currentThread()) {
        proc();
        return;
    }

    // the function runs inside Qt's event delivery on the other thread: catch there what
    // it throws, rethrow it here. both locals outlive the call, since we wait for it.
    std::exception_ptr failure;
    bool ran = false;
    g_oRuner.signBlockingRun([&proc, &failure, &ran]() {
        ran = true;
        try {
            proc();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    // the application object went away with our call still queued: Qt deletes such calls
    // unrun and lets the emitter go, which must not pass for "done"
    if (!ran)
        throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                "OrvIPCBlockRunner::start: the application ended before the function ran");
}

void OrvIPCBlockRunner::signBlockingRun(std::function<void()> proc)
{
    // the blocking connection orders the slot's work between these two points through a
    // semaphore inside Qt, which ThreadSanitizer cannot see; the slot annotates its side.
    // the posting itself, also inside Qt, stays out of its sight: nothing of ours runs
    // between it and the wait.
    OrvIPCTsan::release(&proc);
    Q_EMIT blockingRun(proc);
    OrvIPCTsan::acquire(&proc);
}

void OrvIPCBlockRunner::onBlockingRun(const std::function<void()> &proc)
{
    OrvIPCTsan::acquire(&proc);
    try {
        proc();
    } catch (...) {
        // nobody to hand it to: an emission has no result
    }
    // everything proc wrote, and our last look at it, before the emitter goes on
    OrvIPCTsan::release(&proc);
}
