// SPDX-License-Identifier: MIT
#ifndef ORVIPC_TOOL_CLI_H
#define ORVIPC_TOOL_CLI_H

// What every orvipc command shares: argument parsing with its usage line, output on
// stdout and stderr, connecting a client, bounded waits and the end-of-run signals.

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>

#include <QtCore/QCommandLineOption>
#include <QtCore/QCommandLineParser>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QLocalSocket>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace orvipc {

enum ExitCode { ExitOk = 0, ExitFailure = 1, ExitUsage = 2 };

// how long the demo, and the commands that talk to a server, wait for one thing to happen
constexpr int kStepMsecs = 5000;
// how long writing out what was sent may take before the server counts as stuck
constexpr int kWriteMsecs = 30000;

// The name the tool runs under, for usage lines: orvipc, or orvipc-qt6 for the Qt 6
// build (whatever its file is called).
QString programName();

// One line of data on stdout, written out at once (a reader may be waiting for it).
void printOut(const QByteArray &line);
// One line for the user on stderr.
void printErr(const QString &line);

// A subcommand's parser: NAME (when the command takes one), its own options and --help.
class Command
{
public:
    // usage: what follows the program's name, e.g. "send NAME [--type T] (--content C | --stdin)"
    Command(const QString &name, const QString &usage, const QString &description);

    QCommandLineParser &parser() { return m_parser; }
    // Adds the NAME argument, shown in --help.
    void takesName();

    // Parses what follows the command's name. Returns -1 when the command should run,
    // otherwise the exit code: ExitOk after --help, ExitUsage after bad arguments.
    int parse(const QStringList &arguments);
    // The server name given; parse() has checked that there is exactly one.
    QString name() const;

    // Prints the problem and the usage line on stderr; returns ExitUsage.
    int usageError(const QString &problem) const;

private:
    QString m_name;
    QString m_usage;
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    bool m_takesName = false;
};

// --max-frame-size BYTES, for the endpoint's setMaxFrameSize().
QCommandLineOption maxFrameSizeOption();
// The option's value (0 when it is not given) in *bytes; false, after a usage error on
// stderr, when it is no number of bytes.
bool maxFrameSizeValue(Command &command, const QCommandLineOption &option, qint64 *bytes);

// {"type":…,"id":…,"content":…}, members in that order, escaped by QJsonDocument.
QByteArray messageJson(const OrvIPCData &message);

// A readable description of a socket error, with Qt's name for it.
QString socketErrorText(QLocalSocket::LocalSocketError error);

// Connects to the server under name. On failure prints one line saying why and
// returns null.
std::unique_ptr<OrvIPCLocalClient> connectClient(const QString &name);
// Ends the connection so that destroying the client does not wait for the server to
// end it. What was sent is still written out first.
void hangUp(OrvIPCLocalClient &client);

// Whether the server has read what this client wrote, from the system's count of bytes
// written and not yet read by the other end (Linux). A server that already serves a peer
// closes a new connection at once without reading from it; one that serves us reads
// what comes, so the two are told apart here. Construct it right after connecting,
// before anything is written. Elsewhere it cannot tell: it assumes the server reads.
class ServerReads
{
public:
    explicit ServerReads(const OrvIPCLocalClient &client);
    ~ServerReads();
    ServerReads(const ServerReads &) = delete;
    ServerReads &operator=(const ServerReads &) = delete;

    // the server has read some of what was written while the connection stood
    bool any();
    // it has read all that was written (if anything), and the connection stands
    bool all();

private:
    void harvest();

    int m_socket = -1;
    int m_epoll = -1;
    bool m_any = true;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Runs the event loop until done() is true or msecs have passed; returns done().
bool runUntil(const std::function<bool()> &done, int msecs);

// SIGINT and SIGTERM, turned into calls of onSignal on the event loop's thread. The
// handler itself only writes a byte into a socket pair. One instance at a time; the
// default handling comes back when it is destroyed. (Unix only; elsewhere it does
// nothing and the signals keep their default effect.)
class InterruptWatcher
{
public:
    explicit InterruptWatcher(std::function<void(const QString &signalName)> onSignal);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher &) = delete;
    InterruptWatcher &operator=(const InterruptWatcher &) = delete;

private:
    std::function<void(const QString &)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace orvipc

#endif // ORVIPC_TOOL_CLI_H
