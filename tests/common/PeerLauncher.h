// SPDX-License-Identifier: MIT
#ifndef ORVIPC_PEERLAUNCHER_H
#define ORVIPC_PEERLAUNCHER_H

#include "PeerProcess.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

// The suite's peer executable (ORVIPC_PEER_PATH). ORVIPC_PEER_WRAPPER (say
// "valgrind -q --error-exitcode=1") runs it under a tool; its exit code is the peer's.
inline std::unique_ptr<PeerProcess> launchPeer(const QStringList &arguments)
{
    QStringList wrapper = QString::fromLocal8Bit(qgetenv("ORVIPC_PEER_WRAPPER")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (wrapper.isEmpty())
        return std::make_unique<PeerProcess>(QStringLiteral(ORVIPC_PEER_PATH), arguments);
    const QString program = wrapper.takeFirst();
    return std::make_unique<PeerProcess>(program, wrapper + QStringList{QStringLiteral(ORVIPC_PEER_PATH)} + arguments);
}

#endif // ORVIPC_PEERLAUNCHER_H
