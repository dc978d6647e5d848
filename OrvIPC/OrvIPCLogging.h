// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOGGING_H
#define ORVIPCLOGGING_H

#include <QtCore/QLoggingCategory>

// Diagnostics for whoever debugs a connection; off unless enabled with
// QT_LOGGING_RULES="orvipc.*.debug=true". Never message contents, only what happened.
Q_DECLARE_LOGGING_CATEGORY(lcOrvIPCServer)
Q_DECLARE_LOGGING_CATEGORY(lcOrvIPCClient)
// warnings on by default: a message refused is worth knowing about
Q_DECLARE_LOGGING_CATEGORY(lcOrvIPCChannel)

#endif // ORVIPCLOGGING_H
