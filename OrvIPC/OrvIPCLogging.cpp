// SPDX-License-Identifier: MIT
#include "OrvIPCLogging.h"

// The QtWarningMsg threshold lets warnings print by default while debug and info messages stay
// silent.
Q_LOGGING_CATEGORY(lcOrvIPCServer, "orvipc.server", QtWarningMsg)
Q_LOGGING_CATEGORY(lcOrvIPCClient, "orvipc.client", QtWarningMsg)
Q_LOGGING_CATEGORY(lcOrvIPCChannel, "orvipc.channel", QtWarningMsg)
