// SPDX-License-Identifier: MIT
#include "OrvIPCThread.h"

#include "OrvIPCLocalRead.h"
#include "OrvIPCRunnable.h"
#include "OrvIPCWakeup.h"

#include <QtCore/QList>

#include <chrono>

#if defined(Q_OS_LINUX)
#  include <pthread.h>
#endif

namespace {
// Jobs framed per round: large enough to amortise the hand-over, small enough that the
// socket's thread starts writing while the next round is framed.
constexpr int BatchSize = 256;
// How long an idle sender looks for the next send() before it goes to sleep, and how
// long a burst of send() calls may pause before the sender takes what it brought.
constexpr int PollMicroseconds = 50;
constexpr int BurstPauseMicroseconds = 5;
}

OrvIPCThread::OrvIPCThread(OrvIPCLocalRead *channel)
    : m_channel(channel)
{
}

OrvIPCThread::~OrvIPCThread()
{
    wait();
}

void OrvIPCThread::start()
{
    if (m_thread.joinable())
        return;
    // inherits the starting thread's scheduling policy and priority
    m_thread = std::thread([this] {
#if defined(Q_OS_LINUX)
        pthread_setname_np(pthread_self(), "orvipc-sender");
#endif
        run();
    });
}

void OrvIPCThread::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

void OrvIPCThread::pollForSend(quint64 seen) const
{
    // Returns when a full batch is queued, when a burst of send() calls pauses, or when
    // nothing came at all for a while.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastChange = start;
    quint64 last = seen;
    for (int spin = 1;; ++spin) {
        const quint64 now = m_channel->m_sendCount.load(std::memory_order_relaxed);
        if (now - seen >= quint64(BatchSize))
            return;
        const bool changed = now != last;
        last = now;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (!changed && spin % 32 != 0)
            continue;
        const Clock::time_point t = Clock::now();
        if (changed)
            lastChange = t;
        else if (last != seen ? t - lastChange >= std::chrono::microseconds(BurstPauseMicroseconds)
                              : t - start >= std::chrono::microseconds(PollMicroseconds))
            return;
    }
}

void OrvIPCThread::run()
{
    OrvIPCLocalRead *const c = m_channel;
    const bool mayPoll = std::thread::hardware_concurrency() > 1;
    std::unique_lock<std::mutex> lock(c->m_mutex);
    for (;;) {
        bool polled = false;
        while (!c->m_stopping && (c->m_queue.isEmpty() || !c->m_connected)) {
            if (mayPoll && !polled && c->m_connected) {
                // In a burst the next send() comes within microseconds: look for it
                // briefly before sleeping, so that send() need not wake this thread
                // (a system call) for every few messages.
                polled = true;
                const quint64 seen = c->m_sendCount.load(std::memory_order_relaxed);
                lock.unlock();
                pollForSend(seen);
                lock.lock();
                continue;
            }
            c->m_senderWaiting = true;
            c->m_wake.wait(lock);
            c->m_senderWaiting = false;
            polled = false;
        }
        if (c->m_stopping)
            break;

        QList<OrvIPCRunnable *> batch;
        if (c->m_queue.size() <= BatchSize) {
            batch.swap(c->m_queue);
        } else {
            batch = c->m_queue.mid(0, BatchSize);
            c->m_queue.erase(c->m_queue.begin(), c->m_queue.begin() + BatchSize);
        }
        const quint64 generation = c->m_generation;
        lock.unlock();

        QByteArray frames;
        bool built = true;
        try {
            for (const OrvIPCRunnable *job : qAsConst(batch))
                job->run(frames);
        } catch (...) {
            built = false;   // out of memory: keep the jobs rather than lose them
        }
        if (built)
            qDeleteAll(batch);

        lock.lock();
        if (built) {
            c->m_handedOver += quint64(batch.size());   // written out or dropped: done either way
            c->m_idle.notify_all();                     // a flush() may wait for exactly these
        }
        if (!built) {
            if (generation == c->m_generation)
                c->m_queue = batch + c->m_queue;
            else
                qDeleteAll(batch);
            // try again on the next send or connection, not in a tight loop
            if (!c->m_stopping) {
                c->m_senderWaiting = true;
                c->m_wake.wait(lock);
                c->m_senderWaiting = false;
            }
            continue;
        }
        if (generation != c->m_generation)
            continue;   // the connection ended while we framed: dropped with the queue

        c->m_outbox.append(std::move(frames));   // kept as it is: no copy into one buffer
        if (!c->m_writeScheduled) {
            c->m_writeScheduled = true;
            lock.unlock();
            c->m_wakeup->wake();
            lock.lock();
        }
    }
}
