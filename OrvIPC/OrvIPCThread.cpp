#include "OrvIPCThread.h"

#include "OrvIPCLocalRead.h"
#include "OrvIPCRunnable.h"
#include "OrvIPCWakeup.h"

#include <QtCore/QList>

#if defined(Q_OS_LINUX)
#  include <pthread.h>
#endif

namespace {
// Jobs framed per round: large enough to amortise the hand-over, small enough that the
// socket's thread starts writing while the next round is framed.
constexpr int BatchSize = 256;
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

void OrvIPCThread::run()
{
    OrvIPCLocalRead *const c = m_channel;
    std::unique_lock<std::mutex> lock(c->m_mutex);
    for (;;) {
        while (!c->m_stopping && (c->m_queue.isEmpty() || !c->m_connected)) {
            c->m_idle.notify_all();
            c->m_senderWaiting = true;
            c->m_wake.wait(lock);
            c->m_senderWaiting = false;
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
        c->m_senderBusy = true;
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
        c->m_senderBusy = false;
        if (!built) {
            if (generation == c->m_generation)
                c->m_queue = batch + c->m_queue;
            else
                qDeleteAll(batch);
            // try again on the next send or connection, not in a tight loop
            c->m_idle.notify_all();
            if (!c->m_stopping) {
                c->m_senderWaiting = true;
                c->m_wake.wait(lock);
                c->m_senderWaiting = false;
            }
            continue;
        }
        if (generation != c->m_generation)
            continue;   // the connection ended while we framed: dropped with the queue

        if (c->m_outbox.isEmpty())
            c->m_outbox.swap(frames);
        else
            c->m_outbox += frames;
        if (!c->m_writeScheduled) {
            c->m_writeScheduled = true;
            lock.unlock();
            c->m_wakeup->wake();
            lock.lock();
        }
    }
    c->m_idle.notify_all();
}
