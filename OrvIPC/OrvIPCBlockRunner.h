// SPDX-License-Identifier: MIT
#ifndef ORVIPCBLOCKRUNNER_H
#define ORVIPCBLOCKRUNNER_H

#include <OrvIPC/OrvIPCGlobal.h>

#include <QtCore/QObject>

#include <functional>

/// Runs a function on the application's thread and waits until it has run.
///
/// The library keeps one instance, built when it is loaded and owned by the loading thread,
/// which must be the application's thread. Until init() has run, start() calls every
/// function on its caller's thread. Afterwards a call from any other thread is queued for
/// the application's thread: the caller waits, without a time limit, until the
/// application's event loop has run the function, or until the application object is
/// destroyed. The application's thread must therefore never wait for a thread that sits in
/// start().
class ORVIPC_EXPORT OrvIPCBlockRunner : public QObject
{
    Q_OBJECT

public:
    /// A runner of its own; init() and start() use the library's instance instead.
    explicit OrvIPCBlockRunner(QObject *parent = nullptr);
    ~OrvIPCBlockRunner() override;

    /// Switches the hand-over on, once; later calls do nothing. Call it before other
    /// threads use start().
    static void init();

    /// Runs proc and returns once it has run: on the calling thread when there is nothing
    /// to hand over to (not initialised, no application object, called on the application's
    /// thread), otherwise on the application's thread. On both paths what proc throws, and
    /// std::bad_function_call for an empty proc, reaches the caller of start().
    /// When the application object is destroyed while the call waits for its thread, proc
    /// has not run and never will: start() then throws std::system_error with the code
    /// std::errc::operation_canceled. A call made once the application object has gone
    /// finds none and runs on its caller's thread.
    static void start(std::function<void()> proc);

    /// Emits blockingRun. Before doInit() nothing receives it and the call returns at once;
    /// afterwards this object's thread runs proc while the caller waits (at once when that
    /// is the caller's own thread), and the application object's end lets a waiting caller
    /// go with proc unrun. Unlike start(), it gives nothing back: an exception of proc is
    /// dropped where it runs.
    void signBlockingRun(std::function<void()> proc);

Q_SIGNALS:
    /// Emitted by signBlockingRun(); once doInit() has run, the application's thread runs
    /// proc while the emitter waits. By reference: the slot reads the emitter's own object
    /// while the emitter waits, so nothing is copied on the receiving thread.
    void blockingRun(const std::function<void()> &proc);

protected:
    /// connects blockingRun to onBlockingRun, once per object; the slot does the hand-over
    void doInit();
    /// true on any thread but the application's; false without an application object
    static bool inThread();

protected Q_SLOTS:
    /// runs proc on this object's thread, handed over from any other while the caller waits;
    /// whatever proc throws is dropped here, as an emission has no result
    void onBlockingRun(const std::function<void()> &proc);

private:
    bool m_initialised = false;   // set by the first doInit(), never reset; no lock (see init)

    static OrvIPCBlockRunner g_oRuner;
};

#endif // ORVIPCBLOCKRUNNER_H
