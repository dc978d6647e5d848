// SPDX-License-Identifier: MIT
#ifndef ORVIPC_SENDPATHS_H
#define ORVIPC_SENDPATHS_H

#include <QtTest/QTest>

#include <functional>
#include <thread>

// The two ways a message leaves an endpoint: on the endpoint's thread it goes to the
// socket at once; from another thread it goes through the sender thread, whose frames
// the endpoint's thread then writes out. A suite runs a case on both with a column.
inline void sendOn(bool fromThread, const std::function<void()> &sends)
{
    if (fromThread)
        std::thread(sends).join();
    else
        sends();
}

inline void addPathData()
{
    QTest::addColumn<bool>("fromThread");
    QTest::newRow("sent on its thread") << false;
    QTest::newRow("sent from another thread") << true;
}

// both endpoints (this process serving, or connecting), each on both paths
inline void addSidesAndPathsData()
{
    QTest::addColumn<bool>("weServe");
    QTest::addColumn<bool>("fromThread");
    for (const bool weServe : {true, false}) {
        for (const bool fromThread : {false, true})
            QTest::addRow("%s, %s", weServe ? "server" : "client",
                          fromThread ? "sent from another thread" : "sent on its thread")
                << weServe << fromThread;
    }
}

#endif // ORVIPC_SENDPATHS_H
