// SPDX-License-Identifier: MIT
// listen and echo: a server under NAME that runs until it is interrupted.
#include "Cli.h"
#include "Commands.h"

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QCoreApplication>

namespace orvipc {

namespace {

enum class Mode { Listen, Echo };

int serve(Command &command, const QStringList &arguments, Mode mode)
{
    command.takesName();
    const int parsed = command.parse(arguments);
    if (parsed >= 0)
        return parsed;
    const QString name = command.name();

    // before listening, so that a signal that comes at once is handled too
    InterruptWatcher interrupts([](const QString &signalName) {
        printErr(QStringLiteral("stopped by %1").arg(signalName));
        QCoreApplication::exit(ExitOk);
    });

    OrvIPCLocalServer server;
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
    QObject::connect(&server, &OrvIPCLocalServer::crashed, &server, [&serving] {
        serving = false;
        printErr(QStringLiteral("crashed: the peer has left"));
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
    return QCoreApplication::exec();
}

} // namespace

int runListen(const QStringList &arguments)
{
    Command command(QStringLiteral("listen"), QStringLiteral("listen NAME"),
                    QStringLiteral("Listen under NAME and print each message received as one JSON line\n"
                                   "on stdout: {\"type\":...,\"id\":...,\"content\":...}. Connections, the\n"
                                   "peer's leaving (crashed) and socket errors are reported on stderr.\n"
                                   "One peer is served at a time. Runs until interrupted (Ctrl-C, SIGTERM)."));
    return serve(command, arguments, Mode::Listen);
}

int runEcho(const QStringList &arguments)
{
    Command command(QStringLiteral("echo"), QStringLiteral("echo NAME"),
                    QStringLiteral("Listen under NAME and answer every message with a copy of it (same id,\n"
                                   "same type, same content): the other side of \"orvipc post\". Events\n"
                                   "are reported on stderr. Runs until interrupted (Ctrl-C, SIGTERM)."));
    return serve(command, arguments, Mode::Echo);
}

} // namespace orvipc
