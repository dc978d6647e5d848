// SPDX-License-Identifier: MIT
#include "OrvIPCMetaTypes_p.h"

#include "OrvIPCData.h"

#include <QtCore/QMetaType>
#include <QtCore/QProcess>
#include <QtNetwork/QLocalSocket>

void orvipcRegisterMetaTypes()
{
    // once per process: the registry keeps them, and a constructor need not take its lock
    static const bool registered = [] {
        OrvIPCData::registerMetaType();
        // signalsNewConnection(); a typedef is queued by its own name, not by the type's
        qRegisterMetaType<quintptr>("quintptr");
        // error() and the inherited errorOccurred(), stateChanged()
        qRegisterMetaType<QLocalSocket::LocalSocketError>("QLocalSocket::LocalSocketError");
        qRegisterMetaType<QLocalSocket::LocalSocketState>("QLocalSocket::LocalSocketState");
        // companionFinished(), and the signals of the companion's QProcess that process()
        // hands out
        qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
        qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
        qRegisterMetaType<QProcess::ProcessState>("QProcess::ProcessState");
        return true;
    }();
    Q_UNUSED(registered)
}
