// SPDX-License-Identifier: MIT
// demo: a server starts this same program as its companion ("demo-companion NAME"), the
// two exchange messages with send and post, the companion leaves and the server sees it
// go. Every step has a time limit; the first one that fails ends the demo.
//
// The companion's stdout and stderr are the demo's own (the server forwards them), but
// the companion reports what it saw in messages, and the server prints those reports:
// so the story is told in one voice, in order.
#include "Cli.h"
#include "Commands.h"

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>

namespace orvipc {

namespace {

// What the two sides say to each other, by message type.
const QString kHello = QStringLiteral("hello");         // companion -> server, send
const QString kGreeting = QStringLiteral("greeting");   // server -> companion, send
const QString kQuestion = QStringLiteral("question");   // either way, post
const QString kReport = QStringLiteral("report");       // companion -> server: what it saw
const QString kFailure = QStringLiteral("failure");     // companion -> server: why it gives up
const QString kBye = QStringLiteral("bye");             // server -> companion: please leave

// Both sides run this same program, so each compares what it gets with the very string the other
// one sends. The match is exact, down to case and spaces.
const QString kGreetingText = QStringLiteral("hello, companion");
// The server never looks at this text: it answers whatever arrives as kQuestion with
// kCompanionAnswer. The companion treats kServerQuestion the same way.
const QString kCompanionQuestion = QStringLiteral("what is 6 x 7?");
const QString kCompanionAnswer = QStringLiteral("42");
const QString kServerQuestion = QStringLiteral("ready to leave?");
const QString kServerAnswer = QStringLiteral("yes");

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

void say(const QString &line)
{
    printOut(line.toUtf8());
}

// run() tells the story from top to bottom, while the signal handlers only record what happened in
// the flags below. step() joins the two: it runs the event loop until the flag it waits for is
// set, a problem is recorded or the time is up. No flag is ever cleared, so an event that comes
// ahead of its step still counts.
class DemoServer
{
public:
    int run()
    {
        // An interrupt does not end the program here. It becomes the recorded problem, so the
        // current step fails with it and run() returns the normal way.
        InterruptWatcher interrupts([this](const QString &signalName) {
            m_problem = QStringLiteral("interrupted by ") + signalName;
        });
        // This has to come before the server and the companion are started: crashed() can be
        // emitted from within startProcess(), and the test of m_crashed below relies on the
        // handler having seen it.
        connectSignals();

        // The process id and a random 32-bit number keep demos that run at the same time apart.
        // The number is padded to 8 hex digits: 255 becomes 000000ff.
        const QString name = QStringLiteral("orvipc-demo-%1-%2")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        m_server.startServer(name);
        if (!m_server.isListening())
            return fail("listen", QStringLiteral("cannot listen under %1: %2").arg(quoted(name), m_server.errorString()));
        say(QStringLiteral("[server] listening under %1").arg(quoted(name)));

        const QString program = QCoreApplication::applicationFilePath();
        say(QStringLiteral("[server] starting the companion: %1 demo-companion %2")
                .arg(QFileInfo(program).fileName(), name));
        // a companion that cannot start is reported by crashed() before this returns
        m_server.startProcess(program, {QStringLiteral("demo-companion"), name});
        if (m_crashed)
            return fail("start the companion", QStringLiteral("it did not start (crashed() reported)"));
        say(QStringLiteral("[server] companion started"));

        if (!step("the companion connects", [this] { return m_connected; }))
            return ExitFailure;
        if (!step("hello from the companion", [this] { return m_gotHello; }))
            return ExitFailure;

        m_server.send(OrvIPCData(kGreeting, kGreetingText));
        say(QStringLiteral("[server] sent greeting: %1").arg(quoted(kGreetingText)));
        // The first report is the companion's proof that the greeting arrived; that send()
        // returned here would not show it.
        if (!step("the companion gets the greeting", [this] { return m_reports >= 1; }))
            return ExitFailure;

        // Two things are needed: the question was answered here, and the companion reported the
        // answer it got. m_reports counts from the start of the demo, so one report for the
        // greeting and one for the answer make 2.
        if (!step("the companion posts a question", [this] { return m_answered && m_reports >= 2; }))
            return ExitFailure;

        say(QStringLiteral("[server] posting to the companion: %1").arg(quoted(kServerQuestion)));
        const QString answer = m_server.post(OrvIPCData(kQuestion, kServerQuestion), kStepMsecs);
        // A recorded problem is looked at before the answer, because it gives the real cause where
        // the answer alone would look like a timeout. An empty answer is taken to mean that none
        // came in time.
        if (!m_problem.isEmpty())
            return fail("the server posts a question", m_problem);
        if (answer != kServerAnswer) {
            return fail("the server posts a question",
                        answer.isEmpty() ? QStringLiteral("no answer within %1 ms").arg(kStepMsecs)
                                         : QStringLiteral("unexpected answer %1").arg(quoted(answer)));
        }
        say(QStringLiteral("[server] answer to post: %1").arg(quoted(answer)));

        // Set before bye goes out, because from then on crashed() and socket errors are the
        // expected result. With the flag still false, the crashed() handler would record a problem
        // and the next step would fail.
        m_leaving = true;
        m_server.send(OrvIPCData(kBye, QStringLiteral("thank you")));
        say(QStringLiteral("[server] sent bye"));
        if (!step("the companion leaves", [this] { return m_crashed; }))
            return ExitFailure;
        say(QStringLiteral("[server] companion left: crashed() reported"));
        // The closed connection and the end of the process are separate events. The exit code is
        // valid only after the second one, so it is read after this step.
        if (!step("the companion ends", [this] { return m_finished; }))
            return ExitFailure;
        if (m_exitCode != 0)
            return fail("the companion ends", QStringLiteral("it exited with code %1").arg(m_exitCode));
        say(QStringLiteral("[server] companion ended with exit code 0: companionFinished() reported"));

        say(QStringLiteral("demo finished: all steps passed"));
        return ExitOk;
    }

private:
    void connectSignals()
    {
        QObject::connect(&m_server, &OrvIPCLocalServer::signalsNewConnection, &m_server, [this] {
            // Only the first connection counts as the companion's; later ones change nothing and
            // print nothing.
            if (m_connected)
                return;
            m_connected = true;
            say(QStringLiteral("[server] companion connected"));
        });
        QObject::connect(&m_server, &OrvIPCLocalServer::crashed, &m_server, [this] {
            m_crashed = true;
            // The first problem is kept, here and for kFailure, since what follows is often just
            // its consequence. A companion that reports a failure and then hangs up is shown with
            // its own reason, not as having gone away early.
            if (!m_leaving && m_problem.isEmpty())
                m_problem = QStringLiteral("the companion went away early (crashed() reported)");
        });
        QObject::connect(&m_server, &OrvIPCLocalServer::error, &m_server, [this](QLocalSocket::LocalSocketError error) {
            // a companion that leaves closes its end: that is expected once it was asked to
            if (!m_leaving)
                say(QStringLiteral("[server] socket error: ") + socketErrorText(error));
        });
        QObject::connect(&m_server, &OrvIPCLocalServer::received, &m_server, [this](const OrvIPCData &message) {
            onReceived(message);
        });
        QObject::connect(&m_server, &OrvIPCLocalServer::companionFinished, &m_server,
                         [this](int exitCode, QProcess::ExitStatus exitStatus) {
            m_finished = true;
            // After a crash the exit code means nothing, so -1 stands in for it and the check for
            // 0 in run() fails.
            m_exitCode = exitStatus == QProcess::NormalExit ? exitCode : -1;
        });
    }

    void onReceived(const OrvIPCData &message)
    {
        if (message.type == kHello) {
            m_gotHello = true;
            say(QStringLiteral("[server] received hello from the companion: %1").arg(quoted(message.content)));
        } else if (message.type == kQuestion) {
            say(QStringLiteral("[server] received a question from the companion: %1").arg(quoted(message.content)));
            OrvIPCData answer(message);   // same id: the companion's post() takes it as the answer
            answer.content = kCompanionAnswer;
            m_server.send(answer);
            m_answered = true;
            say(QStringLiteral("[server] answered: %1").arg(quoted(answer.content)));
        } else if (message.type == kReport) {
            ++m_reports;
            say(QStringLiteral("[companion] ") + message.content);
        } else if (message.type == kFailure) {
            if (m_problem.isEmpty())
                m_problem = QStringLiteral("the companion reports: ") + message.content;
        } else {
            say(QStringLiteral("[server] received an unexpected %1 message").arg(quoted(message.type)));
        }
    }

    // Returns true only if done() holds and no problem is recorded. A problem wins even when the
    // awaited event happened too, so a demo that went wrong cannot pass a step.
    bool step(const char *name, const std::function<bool()> &done)
    {
        runUntil([&] { return done() || !m_problem.isEmpty(); }, kStepMsecs);
        if (!m_problem.isEmpty()) {
            fail(name, m_problem);
            return false;
        }
        if (!done()) {
            fail(name, QStringLiteral("it did not happen within %1 ms").arg(kStepMsecs));
            return false;
        }
        return true;
    }

    // Returns the exit code so that run() can print and leave in one statement; step() drops it
    // and returns false.
    int fail(const char *step, const QString &why)
    {
        printErr(QStringLiteral("demo failed at step \"%1\": %2").arg(QLatin1String(step), why));
        return ExitFailure;
    }

    OrvIPCLocalServer m_server;
    bool m_connected = false;
    bool m_gotHello = false;
    bool m_answered = false;
    int m_reports = 0;
    bool m_leaving = false;
    bool m_crashed = false;
    bool m_finished = false;
    int m_exitCode = -1;
    // Empty as long as nothing went wrong. Once set it is never cleared, and it ends the current
    // step and fails any later one.
    QString m_problem;
};

} // namespace

int runDemo(const QStringList &arguments)
{
    Command command(QStringLiteral("demo"), QStringLiteral("demo"),
                    QStringLiteral("Start a server and its companion process (this program again), and\n"
                                   "show them exchanging messages with send and post, step by step, until\n"
                                   "the companion leaves and the server sees it go (crashed). Exits 0 when\n"
                                   "every step happened as expected, 1 with the step that failed."));
    const int parsed = command.parse(arguments);
    // A result of 0 or more is an exit code and the command is over; a negative one means go on.
    if (parsed >= 0)
        return parsed;
    DemoServer demo;
    return demo.run();
}

// The other half of the story, in the order DemoServer::run() expects: hello, a report on the
// greeting, a question, a report on its answer, then waiting for bye. Changing the order or number
// of reports here means changing the steps there.
int runDemoCompanion(const QStringList &arguments)
{
    if (arguments.size() != 1) {
        printErr(QStringLiteral("orvipc demo-companion: started by \"orvipc demo\", not by hand"));
        return ExitUsage;
    }
    OrvIPCLocalClient client(arguments.first());
    // Without a connection there is nobody to report to, so the exit code is all that is left.
    if (client.state() != QLocalSocket::ConnectedState)
        return ExitFailure;

    bool lost = false;
    bool greeted = false;
    bool bye = false;
    QString greeting;
    QObject::connect(&client, &OrvIPCLocalClient::crashed, &client, [&lost] { lost = true; });
    QObject::connect(&client, &OrvIPCLocalClient::received, &client, [&](const OrvIPCData &message) {
        if (message.type == kGreeting) {
            greeted = true;
            greeting = message.content;
        } else if (message.type == kQuestion) {
            // Copying the message keeps its id, by which the server's post() knows its answer.
            OrvIPCData answer(message);
            answer.content = kServerAnswer;
            client.send(answer);
        } else if (message.type == kBye) {
            bye = true;
        }
    });
    const auto leave = [&client](int code) {
        // Bytes still waiting to be written go out before the connection is closed; otherwise the
        // last report or failure could be lost.
        client.waitForBytesWritten(kStepMsecs);
        hangUp(client);
        return code;
    };
    const auto fail = [&](const QString &why) {
        if (!lost)
            client.send(OrvIPCData(kFailure, why));
        return leave(ExitFailure);
    };

    client.send(OrvIPCData(kHello, QStringLiteral("companion is up, pid %1").arg(QCoreApplication::applicationPid())));

    // The wait also ends when the connection is lost, and runUntil() then counts as successful, so
    // lost is tested once more.
    if (!runUntil([&] { return greeted || lost; }, kStepMsecs) || lost)
        return fail(QStringLiteral("no greeting within %1 ms").arg(kStepMsecs));
    client.send(OrvIPCData(kReport, QStringLiteral("received greeting: %1").arg(quoted(greeting))));

    const QString answer = client.post(OrvIPCData(kQuestion, kCompanionQuestion), kStepMsecs);
    if (answer != kCompanionAnswer)
        return fail(QStringLiteral("posted %1, got %2").arg(quoted(kCompanionQuestion), quoted(answer)));
    client.send(OrvIPCData(kReport, QStringLiteral("answer to post: %1").arg(quoted(answer))));

    // The server's question arrives during this wait and is answered by the received handler
    // above, before bye comes.
    if (!runUntil([&] { return bye || lost; }, kStepMsecs) || lost)
        return fail(QStringLiteral("no bye within %1 ms").arg(kStepMsecs));
    return leave(ExitOk);
}

} // namespace orvipc
