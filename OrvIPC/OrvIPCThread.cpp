// SPDX-License-Identifier: MIT
#include "OrvIPCThread.h"

#include "OrvIPCSendQueue_p.h"
#include "OrvIPCWakeup.h"

#include <new>

#if defined(Q_OS_LINUX)
#  include <pthread.h>
#endif

// Turns queued jobs into contiguous frame bytes on a thread of its own: each batch taken is either
// finished with its frames or restored whole, and a wake-up follows only when finishBatch()
// returns true.
OrvIPCThread::OrvIPCThread(OrvIPCSendQueue &queue, OrvIPCWakeup &wakeup)
    : m_queue(queue)
    , m_wakeup(wakeup)
{
}

OrvIPCThread::~OrvIPCThread()
{
    // Destroying a std::thread that is still joinable would terminate the process.
    wait();
}

void OrvIPCThread::start()
{
    std::call_once(m_started, [this] {
        // inherits the starting thread's scheduling policy and priority
        m_thread = std::thread([this] {
#if defined(Q_OS_LINUX)
            pthread_setname_np(pthread_self(), "orvipc-sender");
#endif
            run();
        });
    });
}

void OrvIPCThread::wait()
{
    // False if never started or already joined, so a second wait() does nothing.
    if (m_thread.joinable())
        m_thread.join();
}

void OrvIPCThread::run()
{
    // An unknown core count is reported as 0 and also means no polling.
    const bool mayPoll = std::thread::hardware_concurrency() > 1;
    OrvIPCSendQueue::Batch batch;
    while (m_queue.takeBatch(batch, mayPoll)) {
        QByteArray frames;
        try {
            // sized once: the batch's bytes are known, and bounded
            frames.resize(decltype(frames.size())(batch.bytes));
            char *p = frames.data();
            for (const OrvIPCRunnable &job : batch.jobs) {
                job.run(p);
                // Jobs of 100 and 60 bytes start at offsets 0 and 100; the sizes must add up to
                // batch.bytes.
                p += job.frameSize();
            }
        } catch (const std::bad_alloc &) {
            m_queue.restoreBatch(batch);   // keep the jobs rather than lose them
            continue;
        }
        if (m_queue.finishBatch(batch, std::move(frames)))
            m_wakeup.wake();
    }
}
