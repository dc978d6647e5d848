// SPDX-License-Identifier: MIT
#include "OrvIPCSendQueue_p.h"

#include <chrono>

namespace {
// Bounds of the adaptive window that takeBatch() doubles or halves: from 5, successful polls give
// 10, 20, 40, then 50; one failed poll gives 2, where it stays.
constexpr int MinPollMicroseconds = 2;
constexpr int MaxPollMicroseconds = 50;
// how long a burst of push() calls may pause before the sender takes what it brought
constexpr int BurstPauseMicroseconds = 5;
}

void OrvIPCSendQueue::push(OrvIPCRunnable job)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // Counted under the same lock as the insertion, so a count that takeBatch() reads under
        // the lock matches the queue it has just seen empty.
        m_sendCount.fetch_add(1, std::memory_order_relaxed);
        // Without a connection the sender is left asleep, since it could take nothing;
        // setConnected() wakes it for the jobs gathered meanwhile.
        if (m_senderWaiting && m_connected) {
            m_senderWaiting = false;   // one wake-up is enough until it sleeps again
            wake = true;
        }
    }
    if (wake)
        m_wake.notify_one();
}

bool OrvIPCSendQueue::claimDirect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A frame written directly must not overtake earlier messages, so a job, a batch being framed
    // or an unwritten frame each refuses the claim.
    if (!m_connected || m_framing || !m_jobs.empty() || !m_frames.isEmpty())
        return false;
    m_sendCount.fetch_add(1, std::memory_order_relaxed);
    // This send never passes through finishBatch(), so it is counted as framed here; otherwise
    // waitFramed() with a target that includes it would fall one short.
    ++m_framed;
    return true;
}

void OrvIPCSendQueue::pollForPush(quint64 seen)
{
    // Returns when a full batch is queued, when a burst of pushes pauses, or when
    // nothing came at all for a while.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto window = std::chrono::microseconds(m_pollMicroseconds);
    Clock::time_point lastChange = start;
    quint64 last = seen;
    for (int spin = 1;; ++spin) {
        const quint64 now = m_sendCount.load(std::memory_order_relaxed);
        if (now - seen >= quint64(maxBatchJobs))
            return;
        const bool changed = now != last;
        last = now;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        // While nothing changes, the clock is read only on every 32nd spin, which keeps the loop
        // cheap.
        if (!changed && spin % 32 != 0)
            continue;
        const Clock::time_point t = Clock::now();
        // Until the first push the whole window counts from start; afterwards only the pause since
        // the last change does. With pushes seen at 1 and 3 microseconds, the poll ends at the
        // first clock reading from 8 on.
        if (changed)
            lastChange = t;
        else if (last != seen ? t - lastChange >= std::chrono::microseconds(BurstPauseMicroseconds)
                              : t - start >= window)
            return;
    }
}

bool OrvIPCSendQueue::takeBatch(Batch &batch, bool mayPoll)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    bool polled = false;
    while (!m_stopping && (m_jobs.empty() || !m_connected)) {
        if (mayPoll && !polled && m_connected) {
            // One poll per sleep: if it finds nothing, the next round goes on to wait instead of
            // spinning again.
            polled = true;
            const quint64 seen = m_sendCount.load(std::memory_order_relaxed);
            // The lock is released while polling, or push() could not add the job being looked
            // for.
            lock.unlock();
            pollForPush(seen);
            lock.lock();
            // found work: poll a little longer next time; found none: shorter
            const bool found = !m_jobs.empty();
            m_pollMicroseconds = found ? qMin(MaxPollMicroseconds, m_pollMicroseconds * 2)
                                       : qMax(MinPollMicroseconds, m_pollMicroseconds / 2);
            // The connection may have ended or stop() may have been called during the poll, so the
            // loop condition is tested afresh.
            continue;
        }
        m_senderWaiting = true;
        m_wake.wait(lock);
        m_senderWaiting = false;
        polled = false;
    }
    if (m_stopping)
        return false;

    batch.jobs.clear();
    batch.bytes = 0;
    // The first job is taken whatever its size, so an oversized one cannot block the queue. With
    // jobs of 3 MiB and 2 MiB the second stays behind, as 5 MiB would exceed the 4 MiB limit.
    while (!m_jobs.empty() && int(batch.jobs.size()) < maxBatchJobs) {
        const qint64 size = m_jobs.front().frameSize();
        if (!batch.jobs.empty() && batch.bytes + size > maxBatchBytes)
            break;
        batch.bytes += size;
        batch.jobs.push_back(std::move(m_jobs.front()));
        m_jobs.pop_front();
    }
    // Remembered so that finishBatch() and restoreBatch() can tell whether dropAll() ran while the
    // lock was free for framing.
    batch.generation = m_generation;
    m_framing = true;
    return true;
}

bool OrvIPCSendQueue::finishBatch(Batch &batch, QByteArray frames)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_framing = false;
    m_framed += quint64(batch.jobs.size());   // written out or dropped: done either way
    m_idle.notify_all();                     // a flush() may wait for exactly these
    if (batch.generation != m_generation) {
        // the connection ended while we framed: dropped with the queue
        m_handed.fetch_add(quint64(batch.jobs.size()), std::memory_order_release);
        batch.jobs.clear();
        return false;
    }
    m_frames.append(std::move(frames));
    m_frameMessages.append(quint64(batch.jobs.size()));
    batch.jobs.clear();
    // One wake-up covers every batch appended until takeFrames() clears the flag.
    if (m_wakeScheduled)
        return false;
    m_wakeScheduled = true;
    return true;
}

void OrvIPCSendQueue::restoreBatch(Batch &batch)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_framing = false;
    if (batch.generation == m_generation) {
        // Walking backwards while pushing to the front keeps the order: A and B returned before a
        // queued C go in as B, then A, giving A, B, C.
        for (auto it = batch.jobs.rbegin(); it != batch.jobs.rend(); ++it)
            m_jobs.push_front(std::move(*it));
    } else {
        // dropAll() could not count these jobs, which were out of the queue, so they are settled
        // as framed and gone here.
        m_framed += quint64(batch.jobs.size());
        m_handed.fetch_add(quint64(batch.jobs.size()), std::memory_order_release);
        m_idle.notify_all();
    }
    batch.jobs.clear();
    // try again on the next push or connection, not in a tight loop
    if (!m_stopping) {
        m_senderWaiting = true;
        // Waits without a predicate: a spurious wake-up merely leads to an earlier retry.
        m_wake.wait(lock);
        m_senderWaiting = false;
    }
}

void OrvIPCSendQueue::setConnected(bool connected)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = connected;
        if (connected && m_senderWaiting && !m_jobs.empty()) {
            m_senderWaiting = false;
            wake = true;
        }
        // A lost connection ends waitFramed() too, so its waiters must look again even though
        // m_framed has not grown.
        if (!connected)
            m_idle.notify_all();
    }
    if (wake)
        m_wake.notify_one();
}

bool OrvIPCSendQueue::isConnected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

QList<QByteArray> OrvIPCSendQueue::takeFrames(QList<quint64> *messages)
{
    QList<QByteArray> frames;
    QList<quint64> counts;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared even when not connected, so that the next finished batch asks for a wake-up
        // again; the frames themselves stay queued.
        m_wakeScheduled = false;
        if (m_connected) {
            frames.swap(m_frames);
            counts.swap(m_frameMessages);
        }
    }
    if (messages)
        *messages = std::move(counts);
    return frames;
}

void OrvIPCSendQueue::returnFrames(QList<QByteArray> frames, QList<quint64> messages)
{
    // batches given back without their counts count as holding no message
    while (messages.size() < frames.size())
        messages.append(0);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Frames finished since takeFrames() go behind the returned ones, and the counts below move
    // the same way, so both lists stay parallel.
    frames.append(std::move(m_frames));
    m_frames.swap(frames);
    messages.append(std::move(m_frameMessages));
    m_frameMessages.swap(messages);
}

void OrvIPCSendQueue::dropAll()
{
    std::deque<OrvIPCRunnable> dropped;
    QList<QByteArray> frames;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
        dropped.swap(m_jobs);
        frames.swap(m_frames);
        // Only the unframed jobs are added here, because finishBatch() has already counted the
        // others. With 3 jobs queued and 4 messages in unwritten frames, m_framed grows by 3 and
        // m_handed by 7.
        m_framed += quint64(dropped.size());
        quint64 gone = quint64(dropped.size());
        for (quint64 n : qAsConst(m_frameMessages))
            gone += n;
        m_frameMessages.clear();
        m_handed.fetch_add(gone, std::memory_order_release);
        // Makes a batch the sender holds right now stale, so its frames cannot reach the next
        // connection.
        ++m_generation;
        m_idle.notify_all();
    }
    // released outside the lock
}

bool OrvIPCSendQueue::waitFramed(quint64 target, const QDeadlineTimer &deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto done = [this, target] { return !m_connected || m_framed >= target; };
    // remainingTime() is -1 for a deadline that never expires: that is no time at all
    // to wait_for()
    if (deadline.isForever())
        m_idle.wait(lock, done);
    else
        m_idle.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(0, deadline.remainingTime())), done);
    // Tested again because the wait also ends on a timeout or a lost connection, and both must
    // yield false unless the target was reached while connected.
    return m_connected && m_framed >= target;
}

bool OrvIPCSendQueue::hasFramed(quint64 target) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected && m_framed >= target;
}

quint64 OrvIPCSendQueue::queuedMessages() const
{
    // handed first: a send counted after it cannot make the difference negative
    const quint64 handed = m_handed.load(std::memory_order_acquire);
    const quint64 sent = m_sendCount.load(std::memory_order_acquire);
    return sent > handed ? sent - handed : 0;
}

void OrvIPCSendQueue::addHanded(quint64 messages)
{
    m_handed.fetch_add(messages, std::memory_order_release);
}

void OrvIPCSendQueue::stop()
{
    {
        // Set under the lock, so the sender cannot miss the notification between testing the flag
        // and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}
