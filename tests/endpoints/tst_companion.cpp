// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "EndpointWatcher.h"
#include "HangGuard.h"
#include "PeerProcess.h"
#include "TestNames.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <memory>

#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <csignal>
#endif

// The server's companion process: started (again once it has ended), reported through
// crashed() when it fails to start or crashes and through companionFinished() whenever
// it ends, from the event loop, restarted on request, ended with the server. The companion is orvipc_peer, mostly in its
// "companion" mode, which writes its pid to a file and idles.

class tst_Companion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void missingProgramIsReported();
    void killIsReported();
    void startDoesNothingWhileItRuns();
    void startsAgainAfterItEnded_data();
    void startsAgainAfterItEnded();
    void storedProgramAndArguments();
    void serverDestructionEndsCompanion_data();
    void serverDestructionEndsCompanion();
    void serverDestructionLetsCompanionRead_data();
    void serverDestructionLetsCompanionRead();
    void postEndsWhenCompanionCrashes();
    void otherProcessErrorsAreNotCrashes_data();
    void otherProcessErrorsAreNotCrashes();
    void companionFinishedForEveryEnd_data();
    void companionFinishedForEveryEnd();
    void crashOfConnectedCompanionGivesTwoCrashed();
    void processObject();
    void restartProcess_data();
    void restartProcess();
    void restartFromCrashed_data();
    void restartFromCrashed();
    void deleteServerFromCompanionSlot_data();
    void deleteServerFromCompanionSlot();
    void moveServerFromCrashedSlot();
    void restartAfterCompanionExited();
    void restartWithKeepAliveSlot();
    void companionOutput_data();
    void companionOutput();

private:
    // starts the companion and returns its pid (0 on failure)
    qint64 startCompanion(OrvIPCLocalServer &server, const QString &mode = QStringLiteral("companion"));
    // the pid in the pid file once it differs from old (0 if none came)
    qint64 nextPid(qint64 old);

    std::unique_ptr<QTemporaryDir> m_dir;
    // Path handed to companions that write their pid; nothing exists there until the first of them
    // has started in the current row.
    QString m_pidFile;
};

// QtTest calls this before each test function and each data row, so no row finds a pid file left
// by an earlier one. If it fails here, the test function of that row is skipped.
void tst_Companion::init()
{
    // Assigning the new directory destroys the old QTemporaryDir, which removes its files from
    // disk.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_pidFile = m_dir->filePath(QStringLiteral("pid"));
}

// Passes the mode as first argument and the pid file as second, then waits with nextPid(0), which
// takes any positive pid. That works only while m_pidFile does not hold an older companion's pid;
// after a restart use nextPid() with the old pid instead.
qint64 tst_Companion::startCompanion(OrvIPCLocalServer &server, const QString &mode)
{
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH), {mode, m_pidFile});
    return nextPid(0);
}

// Polls the file up to 1000 times with 10 ms between tries, so it gives up after about 10 seconds.
qint64 tst_Companion::nextPid(qint64 old)
{
    for (int i = 0; i < 1000; ++i) {
        QFile file(m_pidFile);
        if (file.open(QIODevice::ReadOnly)) {
            const qint64 pid = file.readAll().toLongLong();
            // A file that is created but still empty reads as 0 and is polled again. After a
            // restart the file keeps the old pid until the new companion overwrites it, which is
            // why old is skipped.
            if (pid > 0 && pid != old)
                return pid;
        }
        // qWait() runs the event loop, so the server's signals can arrive, and slots connected to
        // them can run, while a test is still inside this function.
        QTest::qWait(10);
    }
    return 0;
}

namespace {

// Counts Qt's warnings that match a pattern while it lives; the others pass on.
class WarningCounter
{
public:
    // The pattern and the zeroed count must be in place before the handler is installed, because
    // messages can reach it from then on.
    explicit WarningCounter(const char *pattern)
    {
        s_pattern = QRegularExpression(QLatin1String(pattern));
        s_count = 0;
        s_previous = qInstallMessageHandler(handler);
    }
    // Puts back the handler that was active before, so counters may be nested in time only as
    // scopes are: last made, first gone.
    ~WarningCounter() { qInstallMessageHandler(s_previous); }
    WarningCounter(const WarningCounter &) = delete;
    WarningCounter &operator=(const WarningCounter &) = delete;
    int count() const { return s_count; }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        // The match may be anywhere in the text. A counted warning is still handed to the previous
        // handler below, so it stays visible in the test output.
        if (type == QtWarningMsg && s_pattern.match(text).hasMatch())
            ++s_count;
        s_previous(type, context, text);
    }
    // Qt takes a plain function as message handler, with no object to go with it, so the state is
    // static. Two counters alive at once would share one pattern and one count.
    static QRegularExpression s_pattern;
    static int s_count;
    static QtMessageHandler s_previous;
};

QRegularExpression WarningCounter::s_pattern;
int WarningCounter::s_count = 0;
QtMessageHandler WarningCounter::s_previous = nullptr;

// Part of the warning QProcess prints when it is destroyed with its process still running. Used as
// a pattern, it catches a server that deletes its process object before the companion has ended.
const char kDestroyedWhileRunning[] = "Destroyed while process";

// The order of the server's two signals, as one log.
struct Events
{
    // One entry for each signal, in order of arrival. The codes and statuses lists grow only with
    // "finished", so their first entries belong to the first "finished" in the log, whatever
    // stands before it.
    QStringList log;
    QList<int> codes;
    QList<QProcess::ExitStatus> statuses;

    // The slots hold this object's address and stay connected as long as the server lives, so an
    // Events must not be copied or moved. Qt calls slots in the order of connection: made before a
    // test connects its own slots, it logs a signal before the test reacts to it.
    explicit Events(OrvIPCLocalServer *server)
    {
        QObject::connect(server, &OrvIPCLocalServer::crashed, server, [this] { log << QStringLiteral("crashed"); });
        QObject::connect(server, &OrvIPCLocalServer::companionFinished, server,
                         [this](int code, QProcess::ExitStatus status) {
            log << QStringLiteral("finished");
            codes << code;
            statuses << status;
        });
    }
    // Compares whole entries, so what has to be exactly "crashed" or "finished".
    int count(const char *what) const { return log.count(QLatin1String(what)); }
};

} // namespace

void tst_Companion::missingProgramIsReported()
{
    OrvIPCLocalServer server;
    const EndpointWatcher<OrvIPCLocalServer> watcher(&server);
    QSignalSpy crashed(&server, &OrvIPCLocalServer::crashed);
    // The directory is fresh for this test, so the program cannot exist there.
    server.startProcess(m_dir->filePath(QStringLiteral("no-such-program")), {});
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
    // The wait above ends as soon as the count is 1; this pause gives a second report of the same
    // failure time to show up.
    QTest::qWait(50);
    QCOMPARE(crashed.count(), 1);
}

void tst_Companion::killIsReported()
{
    OrvIPCLocalServer server;
    const EndpointWatcher<OrvIPCLocalServer> watcher(&server);
    QSignalSpy crashed(&server, &OrvIPCLocalServer::crashed);
    const qint64 pid = startCompanion(server);
    QVERIFY(pid > 0);
    // startCompanion() has run the event loop while waiting for the pid, so a crash reported for a
    // healthy start would already be counted.
    QCOMPARE(crashed.count(), 0);
    server.killProcess();
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
}

void tst_Companion::startDoesNothingWhileItRuns()
{
    OrvIPCLocalServer server;
    const qint64 pid = startCompanion(server);
    QVERIFY(pid > 0);
    const QStringList arguments = server.arguments();

    // The running companion has written its pid already. With the file gone, a second companion
    // would betray itself by creating this file, through the stored arguments, or the one ending
    // in "2", through the new ones.
    QFile::remove(m_pidFile);
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("companion"), m_pidFile + QLatin1String("2")});
    server.startProcess();
    // The ignored call must not replace the stored program and arguments either, or a later
    // restart would use values that were never started.
    QCOMPARE(server.program(), QStringLiteral(ORVIPC_PEER_PATH));
    QCOMPARE(server.arguments(), arguments);
    QTest::qWait(200);
    QVERIFY(!QFile::exists(m_pidFile) && !QFile::exists(m_pidFile + QLatin1String("2")));
    QVERIFY(!processGone(pid));
}

// QtTest runs the data function before init(), so the directory of the row is not known yet.
// "@dir" and "@pidfile" are placeholders that the test function replaces.
void tst_Companion::startsAgainAfterItEnded_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("kill");

    QTest::newRow("exited") << QStringLiteral(ORVIPC_PEER_PATH)
                            << QStringList{QStringLiteral("chatty"), QStringLiteral("0"), QStringLiteral("0")} << false;
    QTest::newRow("killed") << QStringLiteral(ORVIPC_PEER_PATH)
                            << QStringList{QStringLiteral("companion"), QStringLiteral("@pidfile")} << true;
    QTest::newRow("failed to start") << QStringLiteral("@dir/no-such-program") << QStringList() << false;
}

// A companion that has ended, whatever the way, is started again by startProcess(),
// with the program and arguments given this time.
void tst_Companion::startsAgainAfterItEnded()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, kill);
    program.replace(QStringLiteral("@dir"), m_dir->path());
    // The first companion gets its own pid file, so nextPid(0) on m_pidFile below can only find
    // the second one.
    const QString firstPidFile = m_pidFile + QLatin1String(".first");
    arguments.replaceInStrings(QStringLiteral("@pidfile"), firstPidFile);

    OrvIPCLocalServer server;
    Events events(&server);
    server.startProcess(program, arguments);
    if (kill) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(firstPidFile), 10000);
        server.killProcess();
    }
    // Which signal comes depends on the row: a failed start gives crashed(), a normal exit
    // companionFinished(), a kill both. Either one ends this wait.
    QTRY_VERIFY_WITH_TIMEOUT(events.count("crashed") + events.count("finished") > 0, 10000);
    // A kill reports crashed() just before its end is told, so the state is awaited as well;
    // startProcess() does nothing while the process runs.
    QTRY_COMPARE_WITH_TIMEOUT(server.process()->state(), QProcess::NotRunning, 10000);
    QProcess *process = server.process();

    const QStringList again{QStringLiteral("companion"), m_pidFile};
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH), again);
    const qint64 pid = nextPid(0);
    QVERIFY(pid > 0);
    // The server reuses its QProcess object for the new start, so a pointer a host got from
    // process() stays valid.
    QCOMPARE(server.process(), process);
    QCOMPARE(server.process()->state(), QProcess::Running);
    QCOMPARE(server.process()->processId(), pid);
    QCOMPARE(server.program(), QStringLiteral(ORVIPC_PEER_PATH));
    QCOMPARE(server.arguments(), again);
}

void tst_Companion::storedProgramAndArguments()
{
    OrvIPCLocalServer server;
    server.setProgram(QStringLiteral(ORVIPC_PEER_PATH));
    server.setArguments({QStringLiteral("companion"), m_pidFile});
    // Without arguments startProcess() takes what the setters stored. The pid file appears only if
    // both the program and its arguments got through.
    server.startProcess();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_pidFile), 10000);
}

void tst_Companion::serverDestructionEndsCompanion_data()
{
    QTest::addColumn<bool>("killOnDestruction");
    QTest::newRow("kills it") << true;
    QTest::newRow("delkillProcess(false), a companion that does not quit") << false;
}

// The "companion" mode idles until it is killed. With delkillProcess(false) the server therefore
// waits out its 300 ms and must then end the companion itself; in the other row it kills at once.
void tst_Companion::serverDestructionEndsCompanion()
{
    QFETCH(bool, killOnDestruction);
    auto server = std::make_unique<OrvIPCLocalServer>();
    QSignalSpy crashed(server.get(), &OrvIPCLocalServer::crashed);
    if (!killOnDestruction) {
        server->delkillProcess(false);
        server->setShutdownTimeout(300);   // what it waits for the companion to go by itself
    }
    const qint64 pid = startCompanion(*server);
    QVERIFY(pid > 0);
    // Made right before the server goes, so it counts warnings from the teardown alone.
    const WarningCounter warnings(kDestroyedWhileRunning);
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    // The spy is a separate object and keeps its count after the server it watched is gone.
    QCOMPARE(crashed.count(), 0);   // our own teardown is not reported
    QCOMPARE(warnings.count(), 0);
}

// The expected text is what the worker writes to its report: the number of "work" messages it read
// and why it stopped. In the first row the server sends 1001 messages, and the final "quit" is not
// part of the 1000.
void tst_Companion::serverDestructionLetsCompanionRead_data()
{
    QTest::addColumn<bool>("attached");
    QTest::addColumn<bool>("sayQuit");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("the companion quits on a message") << true << true << QByteArray("1000 quit");
    QTest::newRow("the companion quits when the server hangs up") << true << false << QByteArray("1000 crashed");
    // connected, but never taken: the server's event loop did not run
    QTest::newRow("the companion was not served yet") << false << false << QByteArray("0 crashed");
}

// A host that sends its last messages and goes: with delkillProcess(false) the companion
// reads all of them and ends by itself.
void tst_Companion::serverDestructionLetsCompanionRead()
{
    QFETCH(bool, attached);
    QFETCH(bool, sayQuit);
    QFETCH(QByteArray, expected);
    const QString report = m_dir->filePath(QStringLiteral("report"));
    const QString name = uniqueSocketName("companion");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->delkillProcess(false);
    server->startServer(name);
    QVERIFY(server->isListening());
    // Created before the companion starts, so its connection cannot be missed.
    QSignalSpy connections(server.get(), &OrvIPCLocalServer::signalsNewConnection);
    server->startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("worker"), name, report});
    // The worker is given a socket name and a report path but no pid file, so its pid is taken
    // from the process object.
    const qint64 pid = server->process()->processId();
    if (attached)
        QTRY_COMPARE_WITH_TIMEOUT(connections.count(), 1, 10000);
    else
        QTest::qSleep(300);   // time to connect; without an event loop the server takes nothing

    // The loop sends without returning to the event loop, so whatever is still waiting to be
    // written is left to the server's destructor. In the row that was not served no connection has
    // been taken, and none of the 1000 messages is expected to arrive.
    for (int i = 0; i < 1000; ++i)
        server->send(OrvIPCData(QStringLiteral("work"), QString::number(i)));
    if (sayQuit)
        server->send(OrvIPCData(QStringLiteral("quit"), QString()));
    const WarningCounter warnings(kDestroyedWhileRunning);
    server.reset();   // no event loop turn since the sends

    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    // Read after the process has gone, so the report can no longer change.
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray said = file.readAll();
    // a companion too slow to connect at all has still ended by itself
    if (!attached && said == "0 unconnected")
        QSKIP("the companion had not connected yet");
    QCOMPARE(said, expected);
    QCOMPARE(warnings.count(), 0);
}

// The server does not listen here, so nobody can answer the question. post() has to notice the
// companion's end and return an empty string.
void tst_Companion::postEndsWhenCompanionCrashes()
{
    OrvIPCLocalServer server;
    QVERIFY(startCompanion(server) > 0);
    const EndpointWatcher<OrvIPCLocalServer> watcher(&server);
    // The timer belongs to this same thread, so it fires only when post() handles events while it
    // waits. The 100 ms let post() begin waiting before the companion dies.
    QTimer::singleShot(100, &server, [&server] { server.killProcess(); });
    const HangGuard guard("post() after the companion crashed");
    QCOMPARE(server.post(OrvIPCData(QStringLiteral("q"), QStringLiteral("anyone?"))), QString());
}

void tst_Companion::otherProcessErrorsAreNotCrashes_data()
{
    QTest::addColumn<int>("error");
    QTest::newRow("timed out") << int(QProcess::Timedout);
    QTest::newRow("read error") << int(QProcess::ReadError);
    QTest::newRow("write error") << int(QProcess::WriteError);
    QTest::newRow("unknown error") << int(QProcess::UnknownError);
}

void tst_Companion::otherProcessErrorsAreNotCrashes()
{
    // Only a failed start or a crash is crashed(); the companion runs on. QProcess only
    // records a timeout of its waits without emitting it, and I/O errors need a broken
    // pipe at the right moment, so the running companion's process object reports each.
    QFETCH(int, error);
    OrvIPCLocalServer server;
    const EndpointWatcher<OrvIPCLocalServer> watcher(&server);
    QSignalSpy crashed(&server, &OrvIPCLocalServer::crashed);
    const qint64 pid = startCompanion(server);
    QVERIFY(pid > 0);
    // Found as a child of the server, which is the parent of its QProcess.
    auto *process = server.findChild<QProcess *>();
    QVERIFY(process);
    // Emitting by hand leaves the QProcess itself in the Running state, so the server has nothing
    // but the error value to tell this from a crash.
    Q_EMIT process->errorOccurred(QProcess::ProcessError(error));
    QTest::qWait(50);
    QCOMPARE(crashed.count(), 0);
    QVERIFY(!processGone(pid));

    // and a crash afterwards still is one
    server.killProcess();
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
}

// For the "chatty" mode the second argument is the number of lines and the third the exit code:
// "chatty 0 3" prints nothing and ends with 3. The 0 in the killProcess row is not compared, as
// the code is checked for normal exits alone.
void tst_Companion::companionFinishedForEveryEnd_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("kill");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("normal");

    // the server does not listen: these companions end before any connection
    QTest::newRow("exit 0") << QStringList{QStringLiteral("chatty"), QStringLiteral("0"), QStringLiteral("0")}
                            << false << 0 << true;
    QTest::newRow("exit 3") << QStringList{QStringLiteral("chatty"), QStringLiteral("0"), QStringLiteral("3")}
                            << false << 3 << true;
    QTest::newRow("bad arguments") << QStringList{QStringLiteral("no-such-mode")} << false << 2 << true;
    QTest::newRow("killProcess") << QStringList{QStringLiteral("companion"), QStringLiteral("@pidfile")}
                                 << true << 0 << false;
}

void tst_Companion::companionFinishedForEveryEnd()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, kill);
    QFETCH(int, code);
    QFETCH(bool, normal);
    arguments.replaceInStrings(QStringLiteral("@pidfile"), m_pidFile);

    OrvIPCLocalServer server;
    Events events(&server);
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH), arguments);
    if (kill) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_pidFile), 10000);
        server.killProcess();
    }
    QTRY_COMPARE_WITH_TIMEOUT(events.count("finished"), 1, 10000);
    // Leaves time for a second companionFinished() for the same end, which the next line would
    // catch.
    QTest::qWait(50);
    QCOMPARE(events.count("finished"), 1);
    if (normal)
        QCOMPARE(events.codes.first(), code);
    QCOMPARE(events.statuses.first(), normal ? QProcess::NormalExit : QProcess::CrashExit);
    // a normal exit is no crash; a kill is one, reported just before its end
    const QStringList expected = normal ? QStringList{QStringLiteral("finished")}
                                        : QStringList{QStringLiteral("crashed"), QStringLiteral("finished")};
    QCOMPARE(events.log, expected);
    QCOMPARE(server.process()->state(), QProcess::NotRunning);
}

// This server listens and the companion connects as a client, so one kill ends two things the
// server reports by crashed(): the process and the connection.
void tst_Companion::crashOfConnectedCompanionGivesTwoCrashed()
{
    OrvIPCLocalServer server;
    const QString name = uniqueSocketName("companion");
    server.startServer(name);
    QVERIFY(server.isListening());
    Events events(&server);
    QSignalSpy connections(&server, &OrvIPCLocalServer::signalsNewConnection);
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("client"), name});
    // Killing before the connection is taken would leave just the process to report, and the count
    // of 2 would not be reached.
    QTRY_COMPARE_WITH_TIMEOUT(connections.count(), 1, 10000);

    server.killProcess();
    // one for the companion, one for the connection it held
    QTRY_COMPARE_WITH_TIMEOUT(events.count("crashed"), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(events.count("finished"), 1, 10000);
    QTest::qWait(100);
    QCOMPARE(events.count("crashed"), 2);
    QCOMPARE(events.count("finished"), 1);
    QCOMPARE(events.statuses.first(), QProcess::CrashExit);
    // the companion's crashed() is the one right before companionFinished()
    const int finished = events.log.indexOf(QStringLiteral("finished"));
    // The order of the two crashed() is left open: "crashed crashed finished" and "crashed
    // finished crashed" both pass. Testing finished >= 1 first keeps at() from a negative index
    // when "finished" is missing or comes first.
    QVERIFY2(finished >= 1 && events.log.at(finished - 1) == QLatin1String("crashed"),
             qPrintable(events.log.join(QLatin1Char(' '))));
}

void tst_Companion::processObject()
{
    OrvIPCLocalServer server;
    // The process object does not exist before the first start, so hosts must expect a null
    // pointer here.
    QCOMPARE(server.process(), nullptr);
    QCOMPARE(server.processChannelMode(), QProcess::ForwardedChannels);
    const qint64 pid = startCompanion(server);
    QVERIFY(pid > 0);
    QProcess *process = server.process();
    QVERIFY(process);
    QCOMPARE(process->parent(), &server);
    QCOMPARE(process->processId(), pid);
    QCOMPARE(process->state(), QProcess::Running);
    // The channel mode of the server, forwarded unless set otherwise, has to be passed on to the
    // QProcess it creates.
    QCOMPARE(process->processChannelMode(), QProcess::ForwardedChannels);
    QCOMPARE(process->program(), QStringLiteral(ORVIPC_PEER_PATH));
}

void tst_Companion::restartProcess_data()
{
    QTest::addColumn<int>("shutdownTimeout");
    QTest::newRow("default timeout") << 30000;
    QTest::newRow("no time to wait") << 0;   // a killed companion is still waited for
    QTest::newRow("no limit") << -1;
}

void tst_Companion::restartProcess()
{
    QFETCH(int, shutdownTimeout);
    OrvIPCLocalServer server;
    server.setShutdownTimeout(shutdownTimeout);
    Events events(&server);
    server.setProgram(QStringLiteral(ORVIPC_PEER_PATH));
    server.setArguments({QStringLiteral("companion"), m_pidFile});
    server.restartProcess();   // nothing to end yet: a first start
    const qint64 firstPid = nextPid(0);
    QVERIFY(firstPid > 0);
    QProcess *first = server.process();
    QVERIFY(first);

    server.restartProcess();
    // Checked with no event loop turn in between, so restartProcess() itself must have waited for
    // the old process to end, even with a timeout of 0.
    QVERIFY(processGone(firstPid));   // ended before restartProcess() returned
    // The file may still hold firstPid at this point; nextPid() polls on until the new companion
    // has replaced it.
    QVERIFY(nextPid(firstPid) > 0);
    QCOMPARE(server.process(), first);
    QCOMPARE(server.process()->state(), QProcess::Running);
    QVERIFY(server.process()->processId() != firstPid);
    // the old companion's end is told, as a crash, but not as crashed()
    QTRY_COMPARE_WITH_TIMEOUT(events.count("finished"), 1, 10000);
    // The old companion's end is told from the event loop after the restart. This pause lets a
    // stray crashed() or a second report arrive before the log is compared.
    QTest::qWait(50);
    QCOMPARE(events.log, QStringList{QStringLiteral("finished")});
    QCOMPARE(events.statuses.first(), QProcess::CrashExit);
}

// On Unix QProcess gives the signal number as exit code of a process ended by a signal. The column
// serves as the expected code and also tells the test whether it has to kill the companion itself.
void tst_Companion::restartFromCrashed_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");
    QTest::newRow("killProcess") << QStringLiteral("companion") << int(SIGKILL);
    QTest::newRow("crash") << QStringLiteral("crash-once") << int(SIGABRT);
}

// A host that keeps its worker alive restarts it from crashed().
void tst_Companion::restartFromCrashed()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);
    OrvIPCLocalServer server;
    Events events(&server);
    int restarts = 0;
    connect(&server, &OrvIPCLocalServer::crashed, &server, [&server, &restarts] {
        // Only the first crashed() restarts. A second one would raise restarts to 2 and fail the
        // comparison below instead of starting companions without end.
        if (restarts++ == 0)
            server.restartProcess();
    });
    const qint64 firstPid = startCompanion(server, mode);
    QVERIFY(firstPid > 0);
    if (signal == SIGKILL)
        server.killProcess();

    QVERIFY(nextPid(firstPid) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(events.count("finished"), 1, 10000);
    QTest::qWait(50);
    QCOMPARE(restarts, 1);
    QCOMPARE(server.process()->state(), QProcess::Running);
    QVERIFY(processGone(firstPid));
    // the first companion's end as it was, not as the new one's start left it
    QCOMPARE(events.log, (QStringList{QStringLiteral("crashed"), QStringLiteral("finished")}));
    QCOMPARE(events.statuses.first(), QProcess::CrashExit);
    // The QProcess is already running the new companion when this report is made, so the code and
    // status must have been kept from the first one: 9 for SIGKILL or 6 for SIGABRT on common
    // systems.
    QCOMPARE(events.codes.first(), signal);
}

void tst_Companion::deleteServerFromCompanionSlot_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("inFinished");
    QTest::newRow("crashed(), killProcess") << QStringLiteral("companion") << false;
    QTest::newRow("crashed(), crash") << QStringLiteral("crash-once") << false;
    QTest::newRow("companionFinished(), killProcess") << QStringLiteral("companion") << true;
    QTest::newRow("companionFinished(), crash") << QStringLiteral("crash-once") << true;
}

void tst_Companion::deleteServerFromCompanionSlot()
{
    QFETCH(QString, mode);
    QFETCH(bool, inFinished);
    auto *server = new OrvIPCLocalServer;
    QPointer<OrvIPCLocalServer> alive(server);
    QStringList log;
    // The delete happens while a slot of the server is running. This lambda and what it captures
    // are locals of the test function, so the line after the delete still writes to a live
    // variable.
    const auto remove = [&server, &log](const char *what) {
        log << QLatin1String(what);
        delete server;
        server = nullptr;
    };
    connect(server, &OrvIPCLocalServer::crashed, server, [&remove, &log, inFinished] {
        if (inFinished)
            log << QStringLiteral("crashed");
        else
            remove("deleted in crashed");
    });
    connect(server, &OrvIPCLocalServer::companionFinished, server, [&remove] { remove("deleted in finished"); });
    // With "crash-once" the server may be deleted while this call is still waiting. After the
    // start it goes on in nextPid(), which uses the pid file and not the server.
    const qint64 pid = startCompanion(*server, mode);
    QVERIFY(pid > 0);
    // Only the idling mode needs a kill. In the other rows server may be null by now.
    if (mode == QLatin1String("companion"))
        server->killProcess();

    QTRY_VERIFY_WITH_TIMEOUT(!alive, 10000);
    QTest::qWait(100);   // whatever was still on its way to the server
    QVERIFY(processGone(pid));
    // A server deleted in crashed() must not report companionFinished() any more; a late one would
    // add "deleted in finished" to the log.
    const QStringList expected = inFinished
        ? QStringList{QStringLiteral("crashed"), QStringLiteral("deleted in finished")}
        : QStringList{QStringLiteral("deleted in crashed")};
    QCOMPARE(log, expected);
}

// The companion's end that is still to be told follows the server to its new thread.
void tst_Companion::moveServerFromCrashedSlot()
{
    QThread thread;
    thread.start();
    // A running QThread must not be destroyed. The guard is declared after the thread and so runs
    // before its destructor, also when a failed check returns early.
    const auto stop = qScopeGuard([&thread] {
        thread.quit();
        thread.wait(10000);
    });
    auto *server = new OrvIPCLocalServer;
    // The slot writes these in the new thread while the test reads them in the main thread, hence
    // the atomics. The -1 matches no exit status, so it shows that nothing was stored.
    QAtomicPointer<QThread> finishedOn;
    QAtomicInt status(-1);
    // moveToThread() has to be called from the thread the object lives in, which is the case while
    // crashed() is emitted. The child QProcess moves along with the server.
    connect(server, &OrvIPCLocalServer::crashed, server, [server, &thread] { server->moveToThread(&thread); });
    // direct: it records the thread that emits
    connect(server, &OrvIPCLocalServer::companionFinished, server,
            [server, &finishedOn, &status](int, QProcess::ExitStatus exitStatus) {
        // Stored before finishedOn: once the test sees a thread there, release and acquire order
        // guarantee that the status is visible too.
        status.storeRelease(int(exitStatus));
        finishedOn.storeRelease(QThread::currentThread());
        // The server now belongs to the other thread, so it is deleted by that thread's event loop
        // and not by the test directly.
        server->deleteLater();
    }, Qt::DirectConnection);
    QPointer<OrvIPCLocalServer> alive(server);
    const qint64 pid = startCompanion(*server);
    QVERIFY(pid > 0);
    server->killProcess();

    QTRY_VERIFY_WITH_TIMEOUT(finishedOn.loadAcquire() != nullptr, 10000);
    QCOMPARE(finishedOn.loadAcquire(), &thread);
    QCOMPARE(status.loadAcquire(), int(QProcess::CrashExit));
    QTRY_VERIFY_WITH_TIMEOUT(!alive, 10000);
    QVERIFY(processGone(pid));
}

void tst_Companion::restartAfterCompanionExited()
{
    OrvIPCLocalServer server;
    Events events(&server);
    // a host that restarts from companionFinished(): the mode and arguments are kept
    int restarts = 0;
    connect(&server, &OrvIPCLocalServer::companionFinished, &server, [&server, &restarts] {
        // The first and second end restart the companion, the third does not: three runs, each
        // ending with code 7.
        if (++restarts < 3)
            server.restartProcess();
    });
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH),
                        {QStringLiteral("chatty"), QStringLiteral("0"), QStringLiteral("7")}, QIODevice::ReadOnly);
    QTRY_COMPARE_WITH_TIMEOUT(events.count("finished"), 3, 10000);
    QTest::qWait(100);
    QCOMPARE(events.count("finished"), 3);
    QCOMPARE(events.codes, (QList<int>{7, 7, 7}));
    QCOMPARE(events.count("crashed"), 0);
    // The open mode was passed to the first start alone, so finding it here shows that
    // restartProcess() carried it through both restarts.
    QCOMPARE(server.process()->openMode(), QIODevice::ReadOnly);
}

// A host that restarts its companion from companionFinished() and also restarts it
// itself: the report of the restart's own kill comes after the new companion started,
// and restarting from it would end that one too, and so on.
void tst_Companion::restartWithKeepAliveSlot()
{
    OrvIPCLocalServer server;
    Events events(&server);
    // The slot has no limit of its own. For the report of the restart's own kill, the
    // restartProcess() called here must leave the second companion alone.
    connect(&server, &OrvIPCLocalServer::companionFinished, &server, [&server] { server.restartProcess(); });
    const qint64 firstPid = startCompanion(server);
    QVERIFY(firstPid > 0);

    server.restartProcess();
    const qint64 secondPid = nextPid(firstPid);
    QVERIFY(secondPid > 0);
    QTRY_COMPARE_WITH_TIMEOUT(events.count("finished"), 1, 10000);
    QTest::qWait(200);
    QCOMPARE(events.log, QStringList{QStringLiteral("finished")});
    // One "finished" and an unchanged pid after 200 ms show that the slot did not set off a chain
    // of restarts.
    QCOMPARE(server.process()->processId(), secondPid);
    QCOMPARE(server.process()->state(), QProcess::Running);
}

// "separate" and "merged" expect the same: nothing reaches the host's own output and the host has
// captured some. By default the channels are forwarded, each to its own counterpart, so the err
// lines show on stderr and not on stdout.
void tst_Companion::companionOutput_data()
{
    QTest::addColumn<QString>("channels");
    QTest::addColumn<bool>("outOnHostStdout");
    QTest::addColumn<bool>("errOnHostStdout");
    QTest::addColumn<bool>("errOnHostStderr");
    QTest::addColumn<bool>("captured");

    QTest::newRow("forwarded by default") << QStringLiteral("default") << true << false << true << false;
    QTest::newRow("separate channels") << QStringLiteral("separate") << false << false << false << true;
    QTest::newRow("merged channels") << QStringLiteral("merged") << false << false << false << true;
}

// A host process with a chatty companion: where does the companion's output go?
void tst_Companion::companionOutput()
{
    QFETCH(QString, channels);
    QFETCH(bool, outOnHostStdout);
    QFETCH(bool, errOnHostStdout);
    QFETCH(bool, errOnHostStderr);
    QFETCH(bool, captured);

    const int lines = 2000;   // well past a pipe's buffer
    // The host gets the channel mode, the companion's program and then the companion's arguments:
    // "chatty", 2000 lines, exit code 0.
    PeerProcess host(QStringLiteral(ORVIPC_PEER_PATH),
                     {QStringLiteral("host"), channels, QStringLiteral(ORVIPC_PEER_PATH), QStringLiteral("chatty"),
                      QString::number(lines), QStringLiteral("0")});
    QJsonObject finished;
    QVERIFY2(host.waitFor(QStringLiteral("finished"), &finished), host.transcript().constData());
    // Waiting for the host's exit before its output is read makes sure that the counts below cover
    // all of it.
    QVERIFY(host.waitForExit());
    const QByteArray stdoutPart = host.standardOutput();
    const QByteArray stderrPart = host.standardError();
    QCOMPARE(finished.value(QStringLiteral("code")).toInt(), 0);
    // Each line holds its marker once, so the count is the number of lines: 2000 when forwarded, 0
    // otherwise. A smaller number would mean that output was lost on the way.
    QCOMPARE(stdoutPart.count("chatty out "), outOnHostStdout ? lines : 0);
    QCOMPARE(stdoutPart.count("chatty err "), errOnHostStdout ? lines : 0);
    QCOMPARE(stderrPart.count("chatty err "), errOnHostStderr ? lines : 0);
    QCOMPARE(finished.value(QStringLiteral("capturedOut")).toInt() > 0, captured);
}

// Supplies main() with an application object, which the timers, sockets and QProcess signals in
// these tests need for their event loop.
QTEST_MAIN(tst_Companion)
#include "tst_companion.moc"
