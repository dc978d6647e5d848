// SPDX-License-Identifier: MIT
#ifndef ORVIPC_TOOL_COMMANDS_H
#define ORVIPC_TOOL_COMMANDS_H

#include <QtCore/QStringList>

// Each command takes the arguments that follow its name and returns the exit code.
namespace orvipc {

int runListen(const QStringList &arguments);   // ServeCommands.cpp
int runEcho(const QStringList &arguments);
int runSend(const QStringList &arguments);     // ClientCommands.cpp
int runPost(const QStringList &arguments);
int runDemo(const QStringList &arguments);     // DemoCommand.cpp
int runDemoCompanion(const QStringList &arguments);

} // namespace orvipc

#endif // ORVIPC_TOOL_COMMANDS_H
