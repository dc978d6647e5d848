// SPDX-License-Identifier: MIT
#ifndef ORVIPCTHREAD_H
#define ORVIPCTHREAD_H

#include <QtCore/QtGlobal>

#include <thread>

class OrvIPCLocalRead;

// The sender thread of one channel. It takes queued jobs while a connected socket is
// attached, builds their frames and hands the bytes to the channel, whose own thread
// writes them; it never touches a socket or any other QObject. Between jobs it sleeps
// on the channel's wait condition and ends only when the channel is destroyed, so no
// start request can fall into the gap between "queue found empty" and "thread finished".
//
// A std::thread rather than a QThread: nothing here needs an event loop, and joining it
// is an ordering that ThreadSanitizer can see (QThread::wait is not).
class OrvIPCThread
{
public:
    explicit OrvIPCThread(OrvIPCLocalRead *channel);
    ~OrvIPCThread();

    // Starts the thread unless it runs; the caller holds the channel's mutex.
    void start();
    // Waits for the thread to end; the channel has told it to stop.
    void wait();

private:
    void run();
    void pollForSend(quint64 seen) const;

    OrvIPCLocalRead *m_channel;
    std::thread m_thread;
};

#endif // ORVIPCTHREAD_H
