// SPDX-License-Identifier: MIT
#ifndef ORVIPCSHUTDOWN_H
#define ORVIPCSHUTDOWN_H

#include <QtCore/QDeadlineTimer>

// The endpoints' shutdown budget: one deadline for all the waits of a destructor.
// A negative timeout waits without limit.
inline QDeadlineTimer shutdownDeadline(int msecs)
{
    return msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs);
}

// The least a destructor waits for a companion it has just killed.
constexpr int kKillWaitFloorMsecs = 1000;

// What is left of the budget, as the msecs argument of Qt's waits (-1: no limit).
inline int remainingMsecs(const QDeadlineTimer &deadline)
{
    if (deadline.isForever())
        return -1;
    return int(qMax<qint64>(0, deadline.remainingTime()));
}

#endif // ORVIPCSHUTDOWN_H
