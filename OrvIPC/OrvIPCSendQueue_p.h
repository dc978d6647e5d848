// SPDX-License-Identifier: MIT
#ifndef ORVIPCSENDQUEUE_P_H
#define ORVIPCSENDQUEUE_P_H

#include "OrvIPCRunnable.h"

#include <QtCore/QByteArray>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

// The outgoing side shared by a channel (its owner, on the endpoint's thread), the
// threads that send, and the sender thread, which gets it by reference: messages
// waiting to be framed, frames waiting to be written, and the counts flush() waits on.
// Everything is under one mutex; no socket or other QObject is reached from here.
//
// std primitives rather than QMutex/QWaitCondition: ThreadSanitizer sees them.
class OrvIPCSendQueue
{
public:
    // A batch is at most this many jobs, and at most this many bytes unless its one job
    // is larger: large enough to amortise the hand-over, small enough that the socket's
    // thread starts writing while the next batch is framed.
    static constexpr int maxBatchJobs = 256;
    static constexpr qint64 maxBatchBytes = 4 << 20;

    struct Batch
    {
        std::vector<OrvIPCRunnable> jobs;
        qint64 bytes = 0;
        quint64 generation = 0;
    };

    // -- any thread --
    void push(OrvIPCRunnable job);
    // True when nothing is queued, being framed or waiting to be written while a
    // connection stands: the caller may then write its frame itself, at once, and it is
    // counted as sent and framed. Meant for the thread that owns the socket.
    bool claimDirect();

    // -- the sender thread --
    // Waits until there are jobs and a connection, and takes a batch of them; false
    // once stop() was called. With mayPoll it looks for the next push() briefly before
    // it sleeps, so that a burst need not wake it (a system call) every few messages.
    bool takeBatch(Batch &batch, bool mayPoll);
    // Hands the batch's frames over; true when the owner must be woken to write them.
    bool finishBatch(Batch &batch, QByteArray frames);
    // The batch could not be framed (out of memory): its jobs go back to the front, and
    // the sender waits for the next push or connection before it tries again.
    void restoreBatch(Batch &batch);

    // -- the owner's thread --
    void setConnected(bool connected);
    bool isConnected() const;
    // The frames ready to be written, oldest first; none while not connected. With
    // messages, also how many messages each batch holds.
    QList<QByteArray> takeFrames(QList<quint64> *messages = nullptr);
    // Puts frames taken with takeFrames() back in front, when they cannot be written yet.
    void returnFrames(QList<QByteArray> frames, QList<quint64> messages = QList<quint64>());
    // The connection has ended: drops what is queued, what is framed and not written,
    // and a batch being framed now (its frames are refused when it is handed over).
    void dropAll();
    // The number of sends so far, and a wait (until deadline, or the connection ends)
    // for the sender to have framed that many.
    quint64 sendCount() const { return m_sendCount.load(std::memory_order_relaxed); }
    // True when they are framed; a forever deadline waits as long as it takes.
    bool waitFramed(quint64 target, const QDeadlineTimer &deadline);
    bool hasFramed(quint64 target) const;
    // Sends whose bytes have not reached the system yet: queued, framed, or in the
    // socket's buffer. The owner reports those that left that buffer with
    // addHanded(); what a connection's end drops counts as gone. Any thread.
    quint64 queuedMessages() const;
    void addHanded(quint64 messages);
    // Ends takeBatch() for good.
    void stop();

private:
    void pollForPush(quint64 seen);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;   // the sender waits here for jobs and a connection
    std::condition_variable m_idle;   // waitFramed() waits here for m_framed to grow
    std::deque<OrvIPCRunnable> m_jobs;
    QList<QByteArray> m_frames;   // batches of frames built, not yet written
    QList<quint64> m_frameMessages;   // how many messages each of m_frames holds
    quint64 m_generation = 0;     // bumped when a connection ends: older frames are dropped
    quint64 m_framed = 0;         // sends framed, written directly or dropped
    int m_pollMicroseconds = 5;   // adapts: longer while polls find work, shorter when not
    bool m_connected = false;
    bool m_stopping = false;
    bool m_senderWaiting = false;
    bool m_framing = false;       // the sender holds a batch
    bool m_wakeScheduled = false;  // the owner has been told that frames are ready
    // changed under the lock, also read without it by the polling sender
    std::atomic<quint64> m_sendCount{0};
    // sends handed to the system or dropped; changed on the owner's thread and, for a
    // batch refused after a connection's end, on the sender's
    std::atomic<quint64> m_handed{0};
};

#endif // ORVIPCSENDQUEUE_P_H
