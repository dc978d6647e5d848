// SPDX-License-Identifier: MIT
// send and post: a client that connects to NAME, does one thing and leaves.
#include "Cli.h"
#include "Commands.h"

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#if defined(Q_OS_UNIX)
#  include <QtCore/QSocketNotifier>
#  include <cerrno>
#  include <cstring>
#  include <unistd.h>
#else
#  include <QtCore/QFile>
#  include <cstdio>
#endif

namespace orvipc {

namespace {

// send and post both register this option, so a missing --type gives "default" through the
// parser's value() and neither command needs a fallback of its own.
QCommandLineOption typeOption()
{
    return QCommandLineOption({QStringLiteral("t"), QStringLiteral("type")},
                              QStringLiteral("The message type (default: \"default\")."),
                              QStringLiteral("T"), QStringLiteral("default"));
}

QString closedText(const QString &name)
{
    return QStringLiteral("orvipc: the server under \"%1\" closed the connection").arg(name);
}

// A server serves one peer at a time and closes any other connection at once, unread.
QString busyText(const QString &name)
{
    return QStringLiteral("orvipc: the server under \"%1\" already serves a peer (one at a time): "
                          "it closed this connection without reading from it").arg(name);
}

// Why the connection ended, as far as this side can tell: a server that read nothing of
// what was sent to it never served this connection.
QString endedText(const QString &name, ServerReads &reads, bool sentAny)
{
    // With nothing sent there is nothing the server could have read, so sentAny has to hold before
    // unread bytes count as a sign of a busy server. Where ServerReads cannot tell, any() stays
    // true and the plain closing text is used.
    return sentAny && !reads.any() ? busyText(name) : closedText(name);
}

// One message per line; a last line without its newline counts as well. The whole
// line, NUL bytes included (Qt 5's fromUtf8(QByteArray) would stop at the first).
QString lineContent(QByteArray line)
{
    // Callers have already cut the newline, so a CRLF line arrives as "abc\r" and becomes "abc". A
    // single CR goes: "abc\r\r" keeps one. An empty line yields empty content and is still sent as
    // a message.
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line.constData(), line.size());
}

// Once everything is queued: wait until it has been written and the server has read it
// (a busy server takes the bytes into the system and drops them unread), then leave.
int finishSending(OrvIPCLocalClient &client, const QString &name, const bool &lost, ServerReads &reads,
                  bool sentAny)
{
    // One time budget covers both waits: if writing takes 12000 of the 30000 ms, 18000 remain for
    // the server to read. The qMax keeps the rest at 0 or above, because QDeadlineTimer in
    // runUntil() takes -1 as no deadline at all. lost is a reference so that the condition sees
    // the caller's crashed handler set it while runUntil() spins the event loop.
    QElapsedTimer waited;
    waited.start();
    const bool written = client.waitForBytesWritten(kWriteMsecs)
        && runUntil([&] { return lost || client.state() != QLocalSocket::ConnectedState || reads.all(); },
                    int(qMax<qint64>(0, kWriteMsecs - waited.elapsed())));
    // Checked before the result of the waits: an ended connection also ends or fails them, and the
    // user should then read why it ended rather than about a write error or a timeout.
    if (lost || client.state() != QLocalSocket::ConnectedState) {
        printErr(endedText(name, reads, sentAny));
        client.abort();
        return ExitFailure;
    }
    // all() is asked again because it also polls the socket for a hang-up, which Qt's state may
    // not show yet.
    if (!written || !reads.all()) {
        // only a wait that ran its course is reported as one
        printErr(waited.elapsed() >= kWriteMsecs
                     ? QStringLiteral("orvipc: the server under \"%1\" did not read what was sent within %2 ms")
                           .arg(name).arg(kWriteMsecs)
                     : QStringLiteral("orvipc: cannot write to the server under \"%1\": %2")
                           .arg(name, client.errorString()));
        // hangUp() would still write out what was sent, which is what has just failed or stalled,
        // so the connection is dropped instead.
        client.abort();
        return ExitFailure;
    }
    hangUp(client);
    return ExitOk;
}

} // namespace

// Both modes share one connection and end in finishSending(), whose result is the exit code. With
// --stdin the work is done in handlers under the application's event loop, and whichever handler
// ends the run passes its code to exit().
int runSend(const QStringList &arguments)
{
    Command command(QStringLiteral("send"), QStringLiteral("send NAME [--type T] (--content C | --stdin)"),
                    QStringLiteral("Connect to the server under NAME and send one message (--content), or\n"
                                   "one message per line of standard input (--stdin), in order, until its\n"
                                   "end. Exits once the server has read everything."));
    command.takesName();
    const QCommandLineOption type = typeOption();
    const QCommandLineOption content({QStringLiteral("c"), QStringLiteral("content")},
                                     QStringLiteral("Send one message with content C."), QStringLiteral("C"));
    const QCommandLineOption fromStdin(QStringLiteral("stdin"),
                                       QStringLiteral("Send each line of standard input as a message."));
    command.parser().addOptions({type, content, fromStdin});
    const int parsed = command.parse(arguments);
    if (parsed >= 0)
        return parsed;
    // Equality catches both wrong cases at once, both options given and neither given; the inner
    // test then picks the message. isSet() looks at presence, so an empty --content is accepted.
    if (command.parser().isSet(content) == command.parser().isSet(fromStdin)) {
        return command.usageError(command.parser().isSet(content)
                                      ? QStringLiteral("--content and --stdin exclude each other")
                                      : QStringLiteral("--content C or --stdin is needed"));
    }
    const QString name = command.name();
    const QString messageType = command.parser().value(type);

    const std::unique_ptr<OrvIPCLocalClient> client = connectClient(name);
    if (!client)
        return ExitFailure;
    // Has to exist before the first send(): its constructor discards the readiness seen at
    // registration, and a read by the server that fell before that would go uncounted.
    ServerReads reads(*client);
    bool lost = false;
    bool finishing = false;
    bool sentAny = false;
    // While lines are still coming, this handler reports the loss and ends the run. Once finishing
    // is set it just records the loss, because finishSending() is then waiting on lost and prints
    // the message itself; otherwise the user would see it twice.
    QObject::connect(client.get(), &OrvIPCLocalClient::crashed, client.get(), [&] {
        lost = true;
        if (!finishing) {
            printErr(endedText(name, reads, sentAny));
            QCoreApplication::exit(ExitFailure);
        }
    });

    if (command.parser().isSet(content)) {
        client->send(OrvIPCData(messageType, command.parser().value(content)));
        finishing = true;
        // This path does not go through sendLine, so sentAny is still false and true is passed in
        // its place.
        return finishSending(*client, name, lost, reads, true);
    }

    const auto sendLine = [&](const QByteArray &line) {
        client->send(OrvIPCData(messageType, lineContent(line)));
        sentAny = true;
    };
#if defined(Q_OS_UNIX)
    // Read as lines come, with the event loop running: the endpoint writes what is
    // sent from the event loop, so a blocking read would hold back every message.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char chunk[65536];
        // One read per activation: the notifier has said that input is ready, so this returns what
        // is there instead of waiting for a full chunk. After EINTR or EAGAIN the notifier simply
        // fires again.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return;
            input.setEnabled(false);
            printErr(QStringLiteral("orvipc: cannot read standard input: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            hangUp(*client);
            QCoreApplication::exit(ExitFailure);
            return;
        }
        if (n == 0) {
            // A descriptor at its end stays readable. Left enabled, the notifier would fire again
            // inside the event loop that finishSending() runs and enter this handler a second
            // time.
            input.setEnabled(false);
            // Input ending in a newline leaves pending empty, so no extra empty message follows
            // the last line.
            if (!pending.isEmpty())
                sendLine(pending);
            finishing = true;
            QCoreApplication::exit(finishSending(*client, name, lost, reads, sentAny));
            return;
        }
        pending.append(chunk, int(n));
        int start = 0;
        // Cuts out the complete lines and keeps the rest for the next chunk. With "a\nb" the
        // newline is at 1, "a" is sent, start becomes 2 and "b" stays; a following "c\n" then
        // completes "bc". Without a newline start stays 0 and nothing is removed.
        for (int newline; (newline = pending.indexOf('\n', start)) >= 0; start = newline + 1)
            sendLine(pending.mid(start, newline - start));
        pending.remove(0, start);
    });
    return QCoreApplication::exec();
#else
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        printErr(QStringLiteral("orvipc: cannot read standard input"));
        hangUp(*client);
        return ExitFailure;
    }
    // readLine() keeps the newline, so it is cut here and lineContent() takes a CR before it,
    // giving the same content as the notifier path.
    while (!input.atEnd()) {
        QByteArray line = input.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        sendLine(line);
    }
    finishing = true;
    return finishSending(*client, name, lost, reads, sentAny);
#endif
}

// The request and its timeout are left to the OrvIPCReply; this function runs the event loop until
// that finishes, then turns its outcome into a message and an exit code.
int runPost(const QStringList &arguments)
{
    Command command(QStringLiteral("post"), QStringLiteral("post NAME [--type T] --content C [--timeout MS]"),
                    QStringLiteral("Connect to the server under NAME, send one message and wait for the\n"
                                   "answer: the first message back with the same id. Prints the answer's\n"
                                   "content on stdout. Exits 1 when no answer comes within the timeout or\n"
                                   "the connection ends first. \"%1 echo\" answers this way.").arg(programName()));
    command.takesName();
    const QCommandLineOption type = typeOption();
    const QCommandLineOption content({QStringLiteral("c"), QStringLiteral("content")},
                                     QStringLiteral("The message's content."), QStringLiteral("C"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("How long to wait for the answer, in milliseconds\n(default: %1).").arg(kStepMsecs),
                                     QStringLiteral("MS"), QString::number(kStepMsecs));
    const QCommandLineOption maxFrameSize = maxFrameSizeOption();
    command.parser().addOptions({type, content, timeout, maxFrameSize});
    const int parsed = command.parse(arguments);
    if (parsed >= 0)
        return parsed;
    if (!command.parser().isSet(content))
        return command.usageError(QStringLiteral("--content C is needed"));
    qint64 frameLimit = 0;
    if (!maxFrameSizeValue(command, maxFrameSize, &frameLimit))
        return ExitUsage;
    bool isNumber = false;
    // toInt() also fails on values beyond int, so "3000000000" is refused just as "abc", "0" and
    // "-5" are.
    const int msecs = command.parser().value(timeout).toInt(&isNumber);
    if (!isNumber || msecs <= 0) {
        return command.usageError(QStringLiteral("--timeout takes a positive number of milliseconds, not \"%1\"")
                                      .arg(command.parser().value(timeout)));
    }
    const QString name = command.name();

    const std::unique_ptr<OrvIPCLocalClient> client = connectClient(name);
    if (!client)
        return ExitFailure;
    // Set before the request goes out, so that the limit is in place when the answer arrives.
    client->setMaxFrameSize(frameLimit);
    ServerReads reads(*client);
    // the reply finishes from the application's own event loop, which ends with it
    OrvIPCReply *reply = client->request(OrvIPCData(command.parser().value(type), command.parser().value(content)),
                                         msecs);
    // The 0 merely ends exec(), whose result is ignored; the exit code comes from the reply's
    // outcome below.
    QObject::connect(reply, &OrvIPCReply::finished, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    if (reply->outcome() != OrvIPCReply::Answered) {
        // The state is checked besides the outcome so that a connection found closed is not
        // reported as a timeout. any() needs no sentAny here, since a request has been sent by
        // this point.
        if (reply->outcome() == OrvIPCReply::ConnectionEnded || client->state() != QLocalSocket::ConnectedState) {
            printErr(reads.any() ? QStringLiteral("orvipc: the server under \"%1\" closed the connection before answering").arg(name)
                                 : busyText(name));
        } else {
            printErr(QStringLiteral("orvipc: no answer from \"%1\" within %2 ms").arg(name).arg(msecs));
        }
        client->abort();   // nothing more to say: the destructor need not wait for the server
        return ExitFailure;
    }
    const QString answer = reply->content();
    printOut(answer.toUtf8());
    hangUp(*client);
    return ExitOk;
}

} // namespace orvipc
