// SPDX-License-Identifier: MIT
#ifndef ORVIPCTHREAD_H
#define ORVIPCTHREAD_H

#include <QtCore/QtGlobal>

#include <mutex>
#include <thread>

class OrvIPCSendQueue;
class OrvIPCWakeup;

// The sender thread of one channel. It takes batches from the channel's send queue
// while a connection stands, builds their frames and hands the bytes back to the queue,
// waking the channel's thread to write them; it never touches a socket or any other
// QObject. Between batches it sleeps on the queue and ends only when the queue is
// stopped, so no start request can fall into the gap between "queue found empty" and
// "thread finished".
//
// A std::thread rather than a QThread: nothing here needs an event loop, and joining it
// is an ordering that ThreadSanitizer can see (QThread::wait is not).
class OrvIPCThread
{
public:
    // Both outlive the thread: the channel owns them and joins the thread first.
    OrvIPCThread(OrvIPCSendQueue &queue, OrvIPCWakeup &wakeup);
    ~OrvIPCThread();

    // Starts the thread unless it has been started; any thread.
    void start();
    // Waits for the thread to end; the queue has been stopped.
    void wait();

private:
    void run();

    OrvIPCSendQueue &m_queue;
    OrvIPCWakeup &m_wakeup;
    std::once_flag m_started;
    std::thread m_thread;
};

#endif // ORVIPCTHREAD_H
