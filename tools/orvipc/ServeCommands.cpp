// SPDX-License-Identifier: MIT
// listen and echo: a server under NAME that runs until it is interrupted.
#include "Cli.h"
#include "Commands.h"

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

namespace orvipc {

namespace {

enum class Mode { Listen, Echo };

int serve(Command &command, const QStringList &arguments, Mode mode)
{
    command.takesName();
    const QCommandLineOption start(QStringLiteral("start"),
                                   QStringLiteral("Start PROGRAM as the companion once listening; its\n"
                                                  "output goes to this terminal, its end is reported."),
                                   QStringLiteral("PROGRAM"));
    const QCommandLineOption argument(QStringLiteral("arg"),
                                      QStringLiteral("One argument for PROGRAM (repeat it for more)."),
                                      QStringLiteral("A"));
    const QCommandLineOption maxFrameSize = maxFrameSizeOption();
    command.parser().addOptions({start, argument, maxFrameSize});
    const int parsed = command.parse(arguments);
    if (parsed >= 0)
        return parsed;
    if (command.parser().isSet(argument) && !command.parser().isSet(start))
        return command.usageError(QStringLiteral("--arg needs --start PROGRAM"));
    qint64 frameLimit = 0;
    if (!maxFrameSizeValue(command, maxFrameSize, &frameLimit))
        return ExitUsage;
    const QString name = command.name();

    // before listening, so that a signal that comes at once is handled too
    InterruptWatcher interrupts([](const QString &signalName) {
        printErr(QStringLiteral("stopped by %1").arg(signalName));
        QCoreApplication::exit(ExitOk);
    });

    OrvIPCLocalServer server;
    server.setMaxFrameSize(frameLimit);
    server.startServer(name);
    if (!server.isListening()) {
        if (server.serverError() == QAbstractSocket::AddressInUseError)
            printErr(QStringLiteral("orvipc: a server is already listening under \"%1\"").arg(name));
        else
            printErr(QStringLiteral("orvipc: cannot listen under \"%1\": %2").arg(name, server.errorString()));
        return ExitFailure;
    }

    // The server announces every connection, also one that it closes because a peer is
    // being served already; which of the two it was, we must work out ourselves.
    bool serving = false;
    QObject::connect(&server, &OrvIPCLocalServer::signalsNewConnection, &server, [&serving] {
        if (serving) {
            printErr(QStringLiteral("connection: refused, a peer is being served already"));
        } else {
            serving = true;
            printErr(QStringLiteral("connection: peer attached"));
        }
    });
    // crashed() tells neither whose end it was: the companion's comes just before its
    // companionFinished(), so which one it was is known once this turn of the event
    // loop is over
    bool companionEnded = false;
    QObject::connect(&server, &OrvIPCLocalServer::crashed, &server, [&server, &serving, &companionEnded] {
        companionEnded = false;
        QTimer::singleShot(0, &server, [&server, &serving, &companionEnded] {
            if (companionEnded)
                return;   // companionFinished() has told it
            if (serving) {
                serving = false;
                printErr(QStringLiteral("crashed: the peer has left"));
            } else if (server.process() && server.process()->error() == QProcess::FailedToStart) {
                printErr(QStringLiteral("companion: failed to start: ") + server.process()->errorString());
            }
        });
    });
    QObject::connect(&server, &OrvIPCLocalServer::companionFinished, &server,
                     [&companionEnded](int exitCode, QProcess::ExitStatus exitStatus) {
        companionEnded = true;
        if (exitStatus == QProcess::NormalExit)
            printErr(QStringLiteral("companion: exited with code %1").arg(exitCode));
        else
            printErr(QStringLiteral("companion: crashed or was killed"));
    });
    QObject::connect(&server, &OrvIPCLocalServer::error, &server, [](QLocalSocket::LocalSocketError error) {
        printErr(QStringLiteral("error: ") + socketErrorText(error));
    });
    if (mode == Mode::Listen) {
        QObject::connect(&server, &OrvIPCLocalServer::received, &server,
                         [](const OrvIPCData &message) { printOut(messageJson(message)); });
    } else {
        QObject::connect(&server, &OrvIPCLocalServer::received, &server, [&server](const OrvIPCData &message) {
            // the copy keeps the id: that is what makes it the answer to a post
            server.send(OrvIPCData(message));
        });
    }

    printErr(QStringLiteral("listening under \"%1\"").arg(name));
    if (command.parser().isSet(start)) {
        // its stdout and stderr are this process's own (the server forwards them)
        server.startProcess(command.parser().value(start), command.parser().values(argument));
        if (server.process()->state() == QProcess::Running)
            printErr(QStringLiteral("companion: started, pid %1").arg(server.process()->processId()));
    }
    return QCoreApplication::exec();
}

} // namespace

int runListen(const QStringList &arguments)
{
    Command command(QStringLiteral("listen"), QStringLiteral("listen NAME [--start PROGRAM [--arg A]...]"),
                    QStringLiteral("Listen under NAME and print each message received as one JSON line\n"
                                   "on stdout: {\"type\":...,\"id\":...,\"content\":...}. Connections, the\n"
                                   "peer's leaving (crashed), the companion's end and socket errors are\n"
                                   "reported on stderr. One peer is served at a time. Runs until\n"
                                   "interrupted (Ctrl-C, SIGTERM)."));
    return serve(command, arguments, Mode::Listen);
}

int runEcho(const QStringList &arguments)
{
    Command command(QStringLiteral("echo"), QStringLiteral("echo NAME [--start PROGRAM [--arg A]...]"),
                    QStringLiteral("Listen under NAME and answer every message with a copy of it (same id,\n"
                                   "same type, same content): the other side of \"%1 post\". Events\n"
                                   "are reported on stderr. Runs until interrupted (Ctrl-C, SIGTERM).").arg(programName()));
    return serve(command, arguments, Mode::Echo);
}

} // namespace orvipc
