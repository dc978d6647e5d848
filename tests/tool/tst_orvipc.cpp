// SPDX-License-Identifier: MIT
#include "TestNames.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <functional>
#include <memory>

#if defined(Q_OS_UNIX)
#  include <csignal>
#endif

// The orvipc tool as a user runs it: every command is a process of its own, started
// with arguments and judged by its exit code, its stdout and its stderr.

namespace {

// One run of the tool. Output is collected while the test's event loop runs.
class Tool
{
public:
    // Starts the tool at once and hands it its input. start() does not wait for the program to
    // finish, and QProcess buffers what is written until the child takes it. With keepInputOpen
    // the child sees no end of input, so a "send --stdin" stays connected as a peer until the test
    // closes the channel or destroys the object.
    explicit Tool(const QStringList &arguments, const QByteArray &input = QByteArray(),
                  bool keepInputOpen = false, const QString &program = QStringLiteral(ORVIPC_TOOL_PATH))
        : m_arguments(arguments)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.start();
        m_process.write(input);
        // Closing takes effect after the buffered input has gone out, so nothing of it is lost.
        // Without the close a tool that reads stdin would wait for more and never end.
        if (!keepInputOpen)
            m_process.closeWriteChannel();
    }
    // A failed QVERIFY returns from the test in the middle, so servers that still run are ended
    // here and not by the tests. Local tools go in reverse order of their creation. The wait lets
    // the child be collected before QProcess itself is destroyed.
    ~Tool()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    QProcess &process() { return m_process; }

    // QProcess::waitForFinished() is false for a process that has already ended
    bool finish(int msecs = 15000)
    {
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(msecs);
    }
    // False while the tool still runs, and false when a signal ended it, whatever number
    // exitCode() holds then. So exitedWith(0) after a SIGINT holds only if the tool handled the
    // signal and left by itself.
    bool exitedWith(int code) const
    {
        return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
            && m_process.exitCode() == code;
    }

    // Runs the event loop until done() holds, at most msecs; false as soon as the tool
    // has ended without it.
    bool waitFor(const std::function<bool()> &done, int msecs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // Asked before the state is looked at: a condition that already holds counts even if
            // the tool has ended meanwhile.
            if (done())
                return true;
            if (m_process.state() == QProcess::NotRunning || timer.elapsed() > msecs) {
                // The tool may have written something between the check above and its end or the
                // deadline. So done() is asked once more, and its answer is the result whichever
                // of the two stopped the loop.
                m_process.waitForReadyRead(0);
                return done();
            }
            // Turning the event loop is what lets QProcess notice output and the end of its child.
            // It serves the other Tool objects of the test too, so a client moves on while its
            // server is being watched.
            QTest::qWait(10);
        }
    }
    // Looks through the whole stderr since the start, so text that came earlier satisfies it at
    // once. Waiting twice for the same text therefore does not wait for a second occurrence.
    bool waitForStderr(const QString &text, int msecs = 10000)
    {
        return waitFor([&] { return err().contains(text); }, msecs);
    }

    // Reading takes the bytes out of QProcess, so they are added to m_out and the whole output is
    // returned. Callers can ask again and again, in a waitFor() condition and later in describe(),
    // without losing anything.
    QByteArray out()
    {
        m_out += m_process.readAllStandardOutput();
        return m_out;
    }
    // The bytes are kept raw and decoded as a whole on each call. Decoding piece by piece would
    // spoil a UTF-8 character whose bytes arrive in two reads.
    QString err()
    {
        m_err += m_process.readAllStandardError();
        return QString::fromUtf8(m_err);
    }
    // Complete lines only. "a\nb" splits into "a" and "b", and "b" is dropped until its newline
    // arrives; "a\n" gives "a" and an empty rest. Empty output splits into one empty piece, so
    // removeLast() has something to remove and the result is an empty list.
    QList<QByteArray> outLines()
    {
        QList<QByteArray> lines = out().split('\n');
        lines.removeLast();   // what follows the last newline: empty, or a line still being written
        return lines;
    }

    // everything about the run, for failure messages
    QByteArray describe()
    {
        // The state comes first because exit status and exit code say something about this run
        // only once it has ended. A tool stopped by kill() shows up as "crashed".
        const QString status = m_process.state() != QProcess::NotRunning ? QStringLiteral("still running")
            : m_process.exitStatus() == QProcess::CrashExit             ? QStringLiteral("crashed")
                                                                        : QStringLiteral("exit code %1").arg(m_process.exitCode());
        return ("orvipc " + m_arguments.join(QLatin1Char(' ')) + " (" + status + ")\n--- stdout ---\n").toUtf8()
             + out() + "--- stderr ---\n" + err().toUtf8();
    }

private:
    // Kept for describe(), so that a failure message shows the command line that was run.
    QStringList m_arguments;
    QProcess m_process;
    // Everything read from the two streams since the start; out() and err() append to these and
    // nothing clears them.
    QByteArray m_out;
    QByteArray m_err;
};

// A macro and not a function, because QVERIFY2 returns from the function it stands in: inside a
// helper it would leave the helper and the test would go on. The argument tool is evaluated
// several times, so pass a plain variable. The first check catches a tool that hangs, the second
// one that ended in the wrong way.
#define VERIFY_EXIT(tool, code)                                                            \
    do {                                                                                   \
        QVERIFY2((tool).finish(), (tool).describe().constData());                         \
        QVERIFY2((tool).exitedWith(code), (tool).describe().constData());                 \
    } while (false)

// listen or echo under name, once it says it is listening
#define START_SERVER(var, command, name)                                                   \
    Tool var({QStringLiteral(command), name});                                             \
    QVERIFY2(var.waitForStderr(QStringLiteral("listening under")), var.describe().constData())

// the file name of the tool under test: orvipc, or orvipc-qt6 in the Qt 6 build
QString toolName()
{
    return QStringLiteral(ORVIPC_TOOL_NAME);
}

// "Usage: <tool> what": every usage line names the program as it was run
QString usage(const QString &what)
{
    // With an empty text the result is "Usage: <tool> " with its trailing space, which help() uses
    // as the common start of the help texts. Both values go into one arg() call, so a "%1" inside
    // what would not be replaced.
    return QStringLiteral("Usage: %1 %2").arg(toolName(), what);
}

QStringList numberedLines(int n)
{
    QStringList lines;
    for (int i = 0; i < n; ++i)
        lines << QStringLiteral("line %1").arg(i);
    return lines;
}

} // namespace

// Qt Test runs each private slot as a test, once per row when a slot of the same name with _data
// exists. The class has no members: a test starts the tools it needs and names its own socket, so
// it does not depend on what ran before it.
class tst_Orvipc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void usageErrors_data();
    void usageErrors();
    void help_data();
    void help();
    void noServer_data();
    void noServer();
    void nameTooLong_data();
    void nameTooLong();

    void listenPrintsWhatIsSent_data();
    void listenPrintsWhatIsSent();
    void secondPeerIsRefused();
    void listenRefusesFrameAboveLimit();
    void nameInUse();
    void listenReportsCompanion_data();
    void listenReportsCompanion();
    void interruptStopsServer_data();
    void interruptStopsServer();

    void echoAnswersPost_data();
    void echoAnswersPost();
    void postFails_data();
    void postFails();

    void demo();
    void installedToolRuns();
};

// Each row pairs a command line with the usage line it must produce. That line depends on how far
// the arguments were understood: without a known command it is the general one, otherwise the one
// of that command.
void tst_Orvipc::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("usage");

    // never reached: bad arguments must be refused before any connection is tried
    const QString name = QStringLiteral("orvipc-tool-no-such-name");
    const QString top = usage(QStringLiteral("listen|echo|send|post|demo [options] (%1 --help for more)").arg(toolName()));
    const QString listen = usage(QStringLiteral("listen NAME [--start PROGRAM [--arg A]...]"));
    const QString send = usage(QStringLiteral("send NAME [--type T] (--content C | --stdin)"));
    const QString post = usage(QStringLiteral("post NAME [--type T] --content C [--timeout MS]"));

    QTest::newRow("no command") << QStringList() << top;
    QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")} << top;
    QTest::newRow("listen without NAME") << QStringList{QStringLiteral("listen")} << listen;
    QTest::newRow("listen with two names") << QStringList{QStringLiteral("listen"), name, name} << listen;
    // An empty NAME is an argument that is present but useless; it has to be refused in the same
    // way as a missing one.
    QTest::newRow("listen with an empty NAME") << QStringList{QStringLiteral("listen"), QString()} << listen;
    QTest::newRow("echo with an unknown option")
        << QStringList{QStringLiteral("echo"), name, QStringLiteral("--bogus")}
        << usage(QStringLiteral("echo NAME [--start PROGRAM [--arg A]...]"));
    QTest::newRow("listen with --arg but no --start")
        << QStringList{QStringLiteral("listen"), name, QStringLiteral("--arg"), QStringLiteral("x")} << listen;
    QTest::newRow("send without content") << QStringList{QStringLiteral("send"), name} << send;
    // Exactly one source of content is allowed: the row above gives neither, this one gives both.
    QTest::newRow("send with content and stdin")
        << QStringList{QStringLiteral("send"), name, QStringLiteral("--content"), QStringLiteral("x"), QStringLiteral("--stdin")}
        << send;
    QTest::newRow("send with --content but no value") << QStringList{QStringLiteral("send"), name, QStringLiteral("--content")} << send;
    QTest::newRow("post without content") << QStringList{QStringLiteral("post"), name} << post;
    QTest::newRow("post with --stdin")
        << QStringList{QStringLiteral("post"), name, QStringLiteral("--stdin"), QStringLiteral("--content"), QStringLiteral("x")} << post;
    QTest::newRow("post with a timeout that is no number")
        << QStringList{QStringLiteral("post"), name, QStringLiteral("-c"), QStringLiteral("x"), QStringLiteral("--timeout"), QStringLiteral("soon")}
        << post;
    // Zero is a valid number, so a check that merely tests whether the text can be converted would
    // let it pass. The timeout has to be above zero.
    QTest::newRow("post with a zero timeout")
        << QStringList{QStringLiteral("post"), name, QStringLiteral("-c"), QStringLiteral("x"), QStringLiteral("--timeout=0")} << post;
    // A conversion that stops at the first character that is no digit would read "1k" as 1. The
    // whole text has to be a number.
    QTest::newRow("listen with a frame limit that is no number")
        << QStringList{QStringLiteral("listen"), name, QStringLiteral("--max-frame-size"), QStringLiteral("1k")} << listen;
    // The "=" keeps -1 in the same argument as its option, so it is the value that gets judged.
    QTest::newRow("post with a negative frame limit")
        << QStringList{QStringLiteral("post"), name, QStringLiteral("-c"), QStringLiteral("x"), QStringLiteral("--max-frame-size=-1")} << post;
    QTest::newRow("demo with an argument") << QStringList{QStringLiteral("demo"), name} << usage(QStringLiteral("demo"));
}

// Bad arguments end the tool with code 2, while the failures at run time tested further down end
// it with 1, so a script can tell the two apart.
void tst_Orvipc::usageErrors()
{
    QFETCH(QStringList, arguments);
    // This local variable hides the function usage() for the rest of the test.
    QFETCH(QString, usage);

    Tool tool(arguments);
    VERIFY_EXIT(tool, 2);
    QVERIFY2(tool.out().isEmpty(), tool.describe().constData());
    // the problem, then the usage line
    const QStringList lines = tool.err().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The newline at the end leaves an empty piece that SkipEmptyParts drops, so two means exactly
    // two lines with text. A warning printed in addition would fail here.
    QCOMPARE(lines.size(), 2);
    // A prefix that fits both names of the tool, orvipc and orvipc-qt6.
    QVERIFY2(lines.first().startsWith(QLatin1String("orvipc")), tool.describe().constData());
    QCOMPARE(lines.last(), usage);
}

// The second column lists pieces the help must contain, in any order. Where a usage piece ends in
// "\n", it also fixes that nothing follows on that line.
void tst_Orvipc::help_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("mentions");

    QTest::newRow("orvipc --help")
        << QStringList{QStringLiteral("--help")}
        << QStringList{QStringLiteral("listen NAME"), QStringLiteral("echo NAME"), QStringLiteral("send NAME"),
                       QStringLiteral("post NAME"), QStringLiteral("demo"),
                       QStringLiteral("Run \"%1 COMMAND --help\"").arg(toolName())};
    QTest::newRow("listen --help")
        << QStringList{QStringLiteral("listen"), QStringLiteral("--help")}
        << QStringList{usage(QStringLiteral("listen NAME [--start PROGRAM [--arg A]...]\n")),
                       QStringLiteral("JSON"), QStringLiteral("NAME"), QStringLiteral("--start <PROGRAM>")};
    QTest::newRow("send -h")
        << QStringList{QStringLiteral("send"), QStringLiteral("-h")}
        << QStringList{usage(QStringLiteral("send NAME [--type T] (--content C | --stdin)\n")),
                       QStringLiteral("--stdin"), QStringLiteral("--content <C>"), QStringLiteral("--type <T>")};
    QTest::newRow("post --help")
        << QStringList{QStringLiteral("post"), QStringLiteral("--help")}
        << QStringList{usage(QStringLiteral("post NAME [--type T] --content C [--timeout MS]\n")),
                       QStringLiteral("--timeout <MS>"), QStringLiteral("\"%1 echo\" answers").arg(toolName())};
    QTest::newRow("demo --help")
        << QStringList{QStringLiteral("demo"), QStringLiteral("--help")} << QStringList{usage(QStringLiteral("demo\n"))};
}

void tst_Orvipc::help()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, mentions);

    Tool tool(arguments);
    VERIFY_EXIT(tool, 0);
    // Help that was asked for is a result: it goes to stdout with exit code 0. In usageErrors() it
    // is the other way round, with stdout empty and the usage line on stderr.
    QVERIFY2(tool.err().isEmpty(), tool.describe().constData());
    const QString out = QString::fromUtf8(tool.out());
    QVERIFY2(out.startsWith(usage(QString())), tool.describe().constData());
    // qAsConst keeps the range-for from calling the non-const begin(), which could detach the
    // shared list and copy it.
    for (const QString &text : qAsConst(mentions))
        QVERIFY2(out.contains(text), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(text, out)));
}

// The rows leave out NAME, because the name is made anew for each run; noServer() puts it in
// behind the command.
void tst_Orvipc::noServer_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("staleSocket");

    const QStringList content{QStringLiteral("--content"), QStringLiteral("x")};
    QTest::newRow("send") << (QStringList{QStringLiteral("send")} + content) << false;
    QTest::newRow("send --stdin") << QStringList{QStringLiteral("send"), QStringLiteral("--stdin")} << false;
    QTest::newRow("post") << (QStringList{QStringLiteral("post")} + content) << false;
    // a server that was killed leaves its socket behind, and nobody accepts on it
    QTest::newRow("post, socket of a killed server") << (QStringList{QStringLiteral("post")} + content) << true;
}

void tst_Orvipc::noServer()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, staleSocket);

    const QString name = uniqueSocketName("tool-none");
    // The server lives in this block only. kill() gives it no chance to tidy up, and finish()
    // makes sure it is gone before the tool under test tries to connect.
    if (staleSocket) {
        START_SERVER(server, "listen", name);
        server.process().kill();
        QVERIFY(server.finish());
    }
    // Index 1 is the place after the command: "send --content x" becomes "send NAME --content x".
    arguments.insert(1, name);
    // The input is handed over in each row, but it matters for the one with --stdin: having a line
    // to send must not change the outcome.
    Tool tool(arguments, "line\n");
    VERIFY_EXIT(tool, 1);
    QVERIFY2(tool.out().isEmpty(), tool.describe().constData());
    // The whole of stderr is compared, so a further message would fail the test. The prefix is
    // expected to be "orvipc:" in either build, unlike the usage lines, which carry the file name
    // of the tool.
    QCOMPARE(tool.err(), QStringLiteral("orvipc: no server listening under \"%1\"\n").arg(name));
}

void tst_Orvipc::nameTooLong_data()
{
    QTest::addColumn<QStringList>("arguments");
    const QStringList content{QStringLiteral("--content"), QStringLiteral("x")};
    QTest::newRow("listen") << QStringList{QStringLiteral("listen")};
    QTest::newRow("send") << (QStringList{QStringLiteral("send")} + content);
    QTest::newRow("post") << (QStringList{QStringLiteral("post")} + content);
}

// not "no server listening": the name can never be served
void tst_Orvipc::nameTooLong()
{
#if !defined(Q_OS_LINUX)
    QSKIP("socket path lengths are checked on Linux");
#endif
    QFETCH(QStringList, arguments);
    // On Linux the path of a Unix socket has room for 108 bytes including its terminator. The 120
    // characters appended here exceed that on their own, however short the rest of the name and
    // its directory are.
    const QString name = uniqueSocketName("tool-long") + QString(120, QLatin1Char('n'));
    arguments.insert(1, name);
    Tool tool(arguments);
    VERIFY_EXIT(tool, 1);
    QVERIFY2(tool.err().contains(QLatin1String("too long")), tool.describe().constData());
    QVERIFY2(!tool.err().contains(QLatin1String("no server")), tool.describe().constData());
}

// The first row passes "chatty", 3 and 4 to the companion and expects three lines on each stream
// and exit code 4. The second names a program that does not exist, so there is a report but no
// companion output.
void tst_Orvipc::listenReportsCompanion_data()
{
    QTest::addColumn<QStringList>("start");
    QTest::addColumn<QString>("report");
    QTest::addColumn<int>("outputLines");

    const QString peer = QStringLiteral(ORVIPC_PEER_PATH);
    const QString arg = QStringLiteral("--arg");
    QTest::newRow("exits with a code")
        << QStringList{QStringLiteral("--start"), peer, arg, QStringLiteral("chatty"), arg, QStringLiteral("3"), arg,
                       QStringLiteral("4")}
        << QStringLiteral("companion: exited with code 4") << 3;
    QTest::newRow("fails to start")
        << QStringList{QStringLiteral("--start"), peer + QLatin1String("-no-such-program")}
        << QStringLiteral("companion: failed to start") << 0;
}

// listen --start: the companion's output on the tool's own, its end on stderr
void tst_Orvipc::listenReportsCompanion()
{
    QFETCH(QStringList, start);
    QFETCH(QString, report);
    QFETCH(int, outputLines);

    const QString name = uniqueSocketName("tool-companion");
    Tool server(QStringList{QStringLiteral("listen"), name} + start);
    QVERIFY2(server.waitForStderr(report), server.describe().constData());
    // The report comes on stderr and the companion's lines on stdout. These are separate pipes, so
    // having seen the one does not mean the other has arrived, and the count is waited for. With 0
    // expected lines the wait ends at once.
    QVERIFY2(server.waitFor([&] { return server.out().count("chatty out ") == outputLines; }),
             server.describe().constData());
    QCOMPARE(server.err().count(QLatin1String("chatty err ")), outputLines);
    // "crashed:" is the server's word for a peer that has left. The end of a companion has a
    // report of its own and must not be announced as a lost peer as well.
    QVERIFY2(!server.err().contains(QLatin1String("crashed:")), server.describe().constData());
    QVERIFY(server.process().state() == QProcess::Running);   // the server stays
}

// Each row gives the arguments for send, its stdin, and the type and contents that listen must
// print, one entry per message. Rows without --type expect the type "default".
void tst_Orvipc::listenPrintsWhatIsSent_data()
{
    QTest::addColumn<QStringList>("sendArguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("contents");

    const QString type = QStringLiteral("--type");
    const QString content = QStringLiteral("--content");
    const QString fromStdin = QStringLiteral("--stdin");

    QTest::newRow("one message")
        << QStringList{type, QStringLiteral("greeting"), content, QStringLiteral("hello")} << QByteArray()
        << QStringLiteral("greeting") << QStringList{QStringLiteral("hello")};
    QTest::newRow("default type")
        << QStringList{content, QStringLiteral("x")} << QByteArray() << QStringLiteral("default") << QStringList{QStringLiteral("x")};
    // one JSON line per message, whatever the text holds
    const QString awkward = QString::fromUtf8("quote \" backslash \\ tab \t bell \x07 two\nlines \xc3\xbc \xe2\x9c\x93 {\"json\":1}");
    QTest::newRow("text that needs escaping")
        << QStringList{type, QStringLiteral("t \"q\""), content, awkward} << QByteArray() << QStringLiteral("t \"q\"") << QStringList{awkward};
    // Four messages come out of this input: the empty line counts as a message with empty content,
    // "\r\n" ends a line just as "\n" does, and the last line is sent although no newline follows
    // it.
    QTest::newRow("stdin, one message per line")
        << QStringList{type, QStringLiteral("line"), fromStdin}
        << QByteArray("first\n\nthird \"quoted\" \xc3\xbc\r\nno newline at the end") << QStringLiteral("line")
        << QStringList{QStringLiteral("first"), QString(), QString::fromUtf8("third \"quoted\" \xc3\xbc"),
                       QStringLiteral("no newline at the end")};
    const QStringList many = numberedLines(500);
    QTest::newRow("stdin, many lines in order")
        << QStringList{fromStdin} << (many.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8() << QStringLiteral("default") << many;
    // No input means no messages, yet the sender still has to connect, leave and exit with 0; the
    // server then prints no line at all.
    QTest::newRow("stdin, empty") << QStringList{fromStdin} << QByteArray() << QStringLiteral("default") << QStringList();
    // the whole line goes, not what comes before its first NUL
    QTest::newRow("stdin, NUL bytes in a line")
        << QStringList{fromStdin} << QByteArray("be\0fore\n\0\nafter\0", 16) << QStringLiteral("default")
        << QStringList{QString(QStringLiteral("be")) + QChar(0) + QStringLiteral("fore"), QString(QChar(0)),
                       QStringLiteral("after") + QChar(0)};
}

// The order of the steps matters: the sender has to end well first, then the server has to report
// its leaving, and only then are the printed lines counted. Counting earlier could miss messages
// still on their way.
void tst_Orvipc::listenPrintsWhatIsSent()
{
    QFETCH(QStringList, sendArguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, type);
    QFETCH(QStringList, contents);

    const QString name = uniqueSocketName("tool-listen");
    START_SERVER(server, "listen", name);

    Tool sender(QStringList{QStringLiteral("send"), name} + sendArguments, input);
    VERIFY_EXIT(sender, 0);
    QVERIFY2(sender.err().isEmpty(), sender.describe().constData());

    // every message, then the sender's leaving
    QVERIFY2(server.waitFor([&] { return server.err().contains(QLatin1String("crashed:")); }), server.describe().constData());
    const QList<QByteArray> lines = server.outLines();
    QCOMPARE(lines.size(), contents.size());
    // The form QUuid::toString() gives by default: lower-case hex digits in groups of 8, 4, 4, 4
    // and 12, with braces around them.
    const QRegularExpression uuid(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
    QSet<QString> ids;
    for (int i = 0; i < lines.size(); ++i) {
        // Checked on the raw text, because the order of the keys can no longer be seen once the
        // line has been parsed into an object.
        QVERIFY2(lines.at(i).startsWith("{\"type\":"), lines.at(i).constData());
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(lines.at(i), &parseError);
        QVERIFY2(document.isObject(), qPrintable(parseError.errorString() + QLatin1String(": ") + QString::fromUtf8(lines.at(i))));
        const QJsonObject message = document.object();
        // Exactly type, content and id: a key added to the output has to be added here too.
        QCOMPARE(message.size(), 3);
        QCOMPARE(message.value(QLatin1String("type")).toString(), type);
        QCOMPARE(message.value(QLatin1String("content")).toString(), contents.at(i));
        const QString id = message.value(QLatin1String("id")).toString();
        QVERIFY2(uuid.match(id).hasMatch(), qPrintable(id));
        ids.insert(id);
    }
    // A set keeps equal ids once, so equal sizes prove that no id was used twice. With 500
    // messages and one repeated id it would hold 499.
    QCOMPARE(ids.size(), contents.size());

    const QString events = server.err();
    const int attached = events.indexOf(QLatin1String("connection: peer attached"));
    // indexOf() gives -1 for text that is missing. Without the first condition a missing
    // "attached" would pass as the earlier event; a missing "crashed" gives -1 on the right and
    // fails the comparison by itself.
    QVERIFY2(attached >= 0 && attached < events.indexOf(QLatin1String("crashed: the peer has left")), qPrintable(events));
}

void tst_Orvipc::secondPeerIsRefused()
{
    const QString name = uniqueSocketName("tool-second");
    START_SERVER(server, "listen", name);
    // Takes the server's single place: with its input left open and nothing to send, this peer
    // stays connected for as long as the test needs it.
    Tool first({QStringLiteral("send"), name, QStringLiteral("--stdin")}, QByteArray(), true);
    // Without this wait one of the later tools could connect first, and then the wrong peer would
    // be refused.
    QVERIFY2(server.waitForStderr(QStringLiteral("connection: peer attached")), server.describe().constData());

    // send and post to a server that is busy say so, and fail, at once and every time
    const QString busy = QStringLiteral("orvipc: the server under \"%1\" already serves a peer (one at a time): "
                                        "it closed this connection without reading from it\n").arg(name);
    for (const QStringList &arguments : {QStringList{QStringLiteral("send"), name, QStringLiteral("--content"), QStringLiteral("second")},
                                         QStringList{QStringLiteral("post"), name, QStringLiteral("--content"), QStringLiteral("second"),
                                                     QStringLiteral("--timeout"), QStringLiteral("600000")}}) {
        // Each attempt is a new process with a new connection, so this shows that a refusal does
        // not open the place for the next one. The post has a timeout of 600000 ms, while
        // VERIFY_EXIT waits 15 s: it must end because it was refused, not because its time ran
        // out.
        for (int attempt = 0; attempt < 3; ++attempt) {
            Tool second(arguments);
            VERIFY_EXIT(second, 1);
            QCOMPARE(second.err(), busy);
            QVERIFY2(second.out().isEmpty(), second.describe().constData());
        }
    }
    QVERIFY2(server.waitForStderr(QStringLiteral("connection: refused")), server.describe().constData());

    // the first peer is still the one served
    first.process().write("first\n");
    // The end of input lets the first sender finish; it exits with 0 although others were refused
    // in the meantime.
    first.process().closeWriteChannel();
    VERIFY_EXIT(first, 0);
    QVERIFY2(server.waitForStderr(QStringLiteral("crashed:")), server.describe().constData());
    const QList<QByteArray> lines = server.outLines();
    // One line in total: nothing of the refused "second" messages reached the output.
    QCOMPARE(lines.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(lines.first()).object().value(QLatin1String("content")).toString(), QStringLiteral("first"));
}

void tst_Orvipc::listenRefusesFrameAboveLimit()
{
    // a message of 40 characters makes a frame of more than 100 bytes; one of 4, less
    const QString name = uniqueSocketName("tool-limit");
    Tool server({QStringLiteral("listen"), name, QStringLiteral("--max-frame-size"), QStringLiteral("150")});
    QVERIFY2(server.waitForStderr(QStringLiteral("listening under")), server.describe().constData());
    // Three messages: "tiny" fits the limit, the 40 characters do not, and "never" shows whether
    // anything is still accepted after the refused frame.
    Tool sender({QStringLiteral("send"), name, QStringLiteral("--stdin")}, "tiny\n" + QByteArray(40, 'x') + "\nnever\n");
    // Only the end is required, not a certain exit code: whether the sender notices the refusal
    // depends on how much it had already written by then.
    QVERIFY2(sender.finish(), sender.describe().constData());
    QVERIFY2(server.waitForStderr(QStringLiteral("crashed: the peer has left")), server.describe().constData());
    QVERIFY2(server.err().contains(QLatin1String("error: datagram too large")), server.describe().constData());
    const QList<QByteArray> lines = server.outLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(lines.first()).object().value(QLatin1String("content")).toString(), QStringLiteral("tiny"));
}

void tst_Orvipc::nameInUse()
{
    const QString name = uniqueSocketName("tool-inuse");
    START_SERVER(server, "listen", name);
    // Both serving commands must respect a name that is taken, and neither may take it away from
    // the server that holds it.
    for (const char *command : {"listen", "echo"}) {
        Tool other({QLatin1String(command), name});
        VERIFY_EXIT(other, 1);
        QCOMPARE(other.err(), QStringLiteral("orvipc: a server is already listening under \"%1\"\n").arg(name));
    }
    // and the first one still serves its name
    Tool sender({QStringLiteral("send"), name, QStringLiteral("--content"), QStringLiteral("still here")});
    VERIFY_EXIT(sender, 0);
    // The sender may be gone before the server has printed the message, so the line is waited for.
    QVERIFY2(server.waitFor([&] { return server.outLines().size() == 1; }), server.describe().constData());
}

void tst_Orvipc::interruptStopsServer_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("signalName");
#if defined(Q_OS_UNIX)
    QTest::newRow("listen, SIGINT") << QStringLiteral("listen") << int(SIGINT) << QStringLiteral("SIGINT");
    QTest::newRow("listen, SIGTERM") << QStringLiteral("listen") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("echo, SIGINT") << QStringLiteral("echo") << int(SIGINT) << QStringLiteral("SIGINT");
#endif
}

// Stopping by signal has to be an orderly end with exit code 0, even with a peer connected. The
// peer for its part has to fail, since its connection was closed before its input ended.
void tst_Orvipc::interruptStopsServer()
{
#if defined(Q_OS_UNIX)
    QFETCH(QString, command);
    QFETCH(int, signalNumber);
    QFETCH(QString, signalName);

    const QString name = uniqueSocketName("tool-signal");
    Tool server({command, name});
    QVERIFY2(server.waitForStderr(QStringLiteral("listening under")), server.describe().constData());
    // a peer that stays connected: the server must not wait for it to leave
    Tool peer({QStringLiteral("send"), name, QStringLiteral("--stdin")}, QByteArray(), true);
    QVERIFY2(server.waitForStderr(QStringLiteral("connection: peer attached")), server.describe().constData());

    ::kill(pid_t(server.process().processId()), signalNumber);
    VERIFY_EXIT(server, 0);
    // endsWith and not contains: the line that names the signal has to be the last thing the
    // server says.
    QVERIFY2(server.err().endsWith(QStringLiteral("stopped by %1\n").arg(signalName)), server.describe().constData());
    // and the peer learns that the server has gone
    VERIFY_EXIT(peer, 1);
    QVERIFY2(peer.err().contains(QLatin1String("closed the connection")), peer.describe().constData());
#else
    QSKIP("Unix signals");
#endif
}

void tst_Orvipc::echoAnswersPost_data()
{
    QTest::addColumn<QString>("content");
    QTest::newRow("word") << QStringLiteral("ping");
    QTest::newRow("unicode and quotes") << QString::fromUtf8("\xc3\xbc \xe2\x9c\x93 \"x\"");
    QTest::newRow("two lines") << QStringLiteral("a\nb");
    // an answer all the same: not to be taken for a timeout
    QTest::newRow("empty") << QString();
}

void tst_Orvipc::echoAnswersPost()
{
    QFETCH(QString, content);

    const QString name = uniqueSocketName("tool-echo");
    START_SERVER(server, "echo", name);
    Tool post({QStringLiteral("post"), name, QStringLiteral("--type"), QStringLiteral("q"), QStringLiteral("--content"), content});
    VERIFY_EXIT(post, 0);
    // The answer is printed with a newline of its own. For empty content stdout is therefore "\n"
    // and not empty, which tells an empty answer from none.
    QCOMPARE(post.out(), content.toUtf8() + '\n');
    QVERIFY2(post.err().isEmpty(), post.describe().constData());

    // the echo serves the next peer as well
    Tool again({QStringLiteral("post"), name, QStringLiteral("--content"), QStringLiteral("again")});
    // The server takes one peer at a time, so this passes only if the first post has given up its
    // place.
    VERIFY_EXIT(again, 0);
    QCOMPARE(again.out(), QByteArray("again\n"));
}

// The text of the problem keeps its %1 open: the socket name is made in postFails() and filled in
// there.
void tst_Orvipc::postFails_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("serverGoes");
    QTest::addColumn<QString>("problem");

    QTest::newRow("silent server") << 300 << false << QStringLiteral("orvipc: no answer from \"%1\" within 300 ms\n");
    // long enough for a coarse timer to end the wait early: still a timeout, not an empty answer
    QTest::newRow("silent server, seconds") << 2000 << false << QStringLiteral("orvipc: no answer from \"%1\" within 2000 ms\n");
    // far beyond the wait for the tool to end: only noticing the loss ends it in time
    QTest::newRow("server goes away") << 600000 << true
                                      << QStringLiteral("orvipc: the server under \"%1\" closed the connection before answering\n");
}

void tst_Orvipc::postFails()
{
    QFETCH(int, timeout);
    QFETCH(bool, serverGoes);
    QFETCH(QString, problem);

    const QString name = uniqueSocketName("tool-post");
    START_SERVER(server, "listen", name);   // takes the message and never answers
    Tool post({QStringLiteral("post"), name, QStringLiteral("--content"), QStringLiteral("anyone?"),
               QStringLiteral("--timeout"), QString::number(timeout)});
    // The printed line proves that the message has arrived and that post is now waiting for its
    // answer. If the server were killed earlier, post might find no server at all and end with a
    // different message.
    QVERIFY2(server.waitFor([&] { return server.outLines().size() == 1; }), server.describe().constData());
    if (serverGoes) {
        server.process().kill();
        QVERIFY(server.finish());
    }
    VERIFY_EXIT(post, 1);
    // A post that fails leaves stdout empty, so whoever reads its output cannot take a failure for
    // an answer.
    QVERIFY2(post.out().isEmpty(), post.describe().constData());
    QCOMPARE(post.err(), problem.arg(name));
}

void tst_Orvipc::demo()
{
    Tool demo({QStringLiteral("demo")});
    VERIFY_EXIT(demo, 0);
    QVERIFY2(demo.err().isEmpty(), demo.describe().constData());
    // every step, in this order
    const QString out = QString::fromUtf8(demo.out());
    // Where the previous step was found. Each search starts there, so a step that appears only
    // before its predecessor counts as missing; other lines in between are allowed.
    int at = 0;
    for (const char *step : {"[server] listening under \"orvipc-demo-", "[server] companion started",
                             "[server] companion connected", "[server] received hello from the companion",
                             "[companion] received greeting: \"hello, companion\"",
                             "[server] answered: \"42\"", "[companion] answer to post: \"42\"",
                             "[server] answer to post: \"yes\"", "[server] companion left: crashed() reported",
                             "[server] companion ended with exit code 0: companionFinished() reported",
                             "demo finished: all steps passed\n"}) {
        const int found = out.indexOf(QLatin1String(step), at);
        QVERIFY2(found >= 0, qPrintable(QStringLiteral("no \"%1\" after position %2 in:\n%3").arg(QLatin1String(step)).arg(at).arg(out)));
        // The start of the match, not its end. That is enough, because no step's text is the
        // beginning of the next one's, so the next search cannot match at the same place.
        at = found;
    }
}

void tst_Orvipc::installedToolRuns()
{
    // the installed tool finds the installed library from its own place, whatever the prefix
    QTemporaryDir prefix;
    // The directory is removed when prefix is destroyed. The tool started from it is declared
    // later and so destroyed earlier, which means it no longer runs by then.
    QVERIFY(prefix.isValid());
    QProcess install;
    install.start(QStringLiteral(ORVIPC_CMAKE_COMMAND),
                  {QStringLiteral("--install"), QStringLiteral(ORVIPC_BUILD_DIR), QStringLiteral("--prefix"), prefix.path()});
    // waitForFinished() is also false when cmake could not be started, so the exit code is looked
    // at only after a real run.
    QVERIFY2(install.waitForFinished(120000) && install.exitCode() == 0,
             install.readAllStandardOutput() + install.readAllStandardError());

    // The adjacent literals join into one relative path. It has to be relative: filePath() returns
    // an absolute path unchanged, which would lead out of the temporary prefix.
    const QString program = QDir(prefix.path()).filePath(QStringLiteral(ORVIPC_INSTALL_BINDIR "/" ORVIPC_TOOL_NAME));
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    // inherited by the tool: only its own RPATH may lead it to the library
    const QByteArray libraryPath = qgetenv("LD_LIBRARY_PATH");
    // Has to come before the Tool is made, since its constructor starts the process and the child
    // gets the environment as it is at that moment. For the same reason the variable can be put
    // back right afterwards, while the tool still runs.
    qunsetenv("LD_LIBRARY_PATH");
    Tool demo({QStringLiteral("demo")}, QByteArray(), false, program);
    if (!libraryPath.isNull())
        qputenv("LD_LIBRARY_PATH", libraryPath);
    VERIFY_EXIT(demo, 0);
}

// Creates a QCoreApplication without any GUI, which gives the tests the event loop that QProcess
// and qWait() need. The moc file is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(tst_Orvipc)
#include "tst_orvipc.moc"
