// SPDX-License-Identifier: MIT
// orvipc: talk to an OrvIPC channel from the command line, and see the library at work.
#include "Cli.h"
#include "Commands.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

namespace {

// %1: the program's name
const char kUsage[] =
    "Usage: %1 COMMAND [options]\n"
    "\n"
    "Exchange OrvIPC messages over a named local socket, by hand.\n"
    "\n"
    "Commands:\n"
    "  listen NAME      serve NAME; print each message received as a JSON line\n"
    "  echo NAME        serve NAME; answer every message with a copy of it\n"
    "                   (both take --start PROGRAM [--arg A]... to run a companion)\n"
    "  send NAME [--type T] (--content C | --stdin)\n"
    "                   send one message, or one per line of standard input\n"
    "  post NAME [--type T] --content C [--timeout MS]\n"
    "                   send a message, wait for the answer, print its content\n"
    "  demo             a server and its companion process at work, step by step\n"
    "\n"
    "Run \"%1 COMMAND --help\" for a command's options.\n"
    "Exit codes: 0 success, 1 failure (no server, timeout, connection lost),\n"
    "2 bad arguments.\n";

} // namespace

// Picks the command by the first argument and hands it the rest; what the command returns is the
// exit code of the process.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // the application name stays Qt's, from argv[0]: orvipc-qt6 says so in its usage
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVIPC_VERSION));

    QStringList arguments = QCoreApplication::arguments();
    // The program's own name goes first, then the command is taken out. For "orvipc send NAME
    // --content hi" the command is "send" and NAME, --content and hi remain. With no arguments the
    // command stays empty and matches no entry.
    arguments.removeFirst();
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();

    using Runner = int (*)(const QStringList &);
    struct Entry { const char *name; Runner run; };
    // A new command needs a row here; the help text and the short usage line at the end are
    // written separately and do not follow the table.
    static const Entry commands[] = {
        {"listen", orvipc::runListen},
        {"echo", orvipc::runEcho},
        {"send", orvipc::runSend},
        {"post", orvipc::runPost},
        {"demo", orvipc::runDemo},
        {"demo-companion", orvipc::runDemoCompanion},   // started by demo, not listed
    };
    for (const Entry &entry : commands) {
        // The whole name must match, including case; abbreviations are not accepted.
        if (command == QLatin1String(entry.name))
            return entry.run(arguments);
    }

    // Only a first argument counts here. In "send --help" the option is passed on to the command.
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        // One arg() call fills in both places marked %1.
        const QByteArray usage = QString::fromLatin1(kUsage).arg(orvipc::programName()).toUtf8();
        std::fwrite(usage.constData(), 1, size_t(usage.size()), stdout);
        return orvipc::ExitOk;
    }
    if (command == QLatin1String("--version")) {
        std::printf("orvipc %s\n", ORVIPC_VERSION);
        return orvipc::ExitOk;
    }
    // Reached only when nothing above matched. The message goes through printErr() and the exit
    // code is the one for bad arguments, unlike help that was asked for, which goes to stdout with
    // success.
    orvipc::printErr(command.isEmpty() ? QStringLiteral("orvipc: a command is needed")
                                       : QStringLiteral("orvipc: unknown command \"%1\"").arg(command));
    orvipc::printErr(QStringLiteral("Usage: %1 listen|echo|send|post|demo [options] (%1 --help for more)")
                         .arg(orvipc::programName()));
    return orvipc::ExitUsage;
}
