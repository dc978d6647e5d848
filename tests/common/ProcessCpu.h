// SPDX-License-Identifier: MIT
#ifndef ORVIPC_PROCESSCPU_H
#define ORVIPC_PROCESSCPU_H

#include <QtCore/QtGlobal>
#include <QtTest/QTest>

#if defined(Q_OS_UNIX)
#  include <ctime>

// CPU time this process has used so far, in seconds: what an idle wait must not cost
inline double processCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The CPU time this process spends while its event loop idles for msecs
inline double cpuSecondsOverIdleWait(int msecs)
{
    const double before = processCpuSeconds();
    QTest::qWait(msecs);
    return processCpuSeconds() - before;
}
#endif

#endif // ORVIPC_PROCESSCPU_H
