// SPDX-License-Identifier: MIT
#ifndef ORVIPC_HANGGUARD_H
#define ORVIPC_HANGGUARD_H

#include <QtCore/QTimer>
#include <QtCore/QtGlobal>

// Bounds a wait that has no timeout of its own (an untimed post()): if the test is still
// inside it after msecs, the suite ends there with a message instead of at ctest's limit.
class HangGuard
{
public:
    explicit HangGuard(const char *what, int msecs = 20000)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [what, msecs] {
            qFatal("%s: still waiting after %d ms", what, msecs);
        });
        m_timer.start(msecs);
    }

private:
    QTimer m_timer;
};

#endif // ORVIPC_HANGGUARD_H
