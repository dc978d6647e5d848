// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "EndpointWatcher.h"
#include "HangGuard.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <memory>

#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <csignal>
#endif

// The server's companion process: started once, reported through crashed() when it
// fails to start or crashes, ended with the server. The companion is orvipc_peer in its
// "companion" mode, which writes its pid to a file and idles.

namespace {

bool processGone(qint64 pid)
{
#if defined(Q_OS_UNIX)
    return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH;
#else
    Q_UNUSED(pid)
    return true;
#endif
}

} // namespace

class tst_Companion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void missingProgramIsReported();
    void killIsReported();
    void startsOnce();
    void storedProgramAndArguments();
    void serverDestructionEndsCompanion_data();
    void serverDestructionEndsCompanion();
    void postEndsWhenCompanionCrashes();
    void otherProcessErrorsAreNotCrashes_data();
    void otherProcessErrorsAreNotCrashes();

private:
    // starts the companion and returns its pid (0 on failure)
    qint64 startCompanion(OrvIPCLocalServer &server);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_pidFile;
};

void tst_Companion::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_pidFile = m_dir->filePath(QStringLiteral("pid"));
}

qint64 tst_Companion::startCompanion(OrvIPCLocalServer &server)
{
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("companion"), m_pidFile});
    QFile file(m_pidFile);
    for (int i = 0; i < 1000 && !(file.exists() && file.size() > 0); ++i)
        QTest::qWait(10);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().toLongLong();
}

void tst_Companion::missingProgramIsReported()
{
    OrvIPCLocalServer server;
    const EndpointWatcher<OrvIPCLocalServer> watcher(&server);
    QSignalSpy crashed(&server, &OrvIPCLocalServer::crashed);
    server.startProcess(m_dir->filePath(QStringLiteral("no-such-program")), {});
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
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
    QCOMPARE(crashed.count(), 0);
    server.killProcess();
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
}

void tst_Companion::startsOnce()
{
    OrvIPCLocalServer server;
    const qint64 pid = startCompanion(server);
    QVERIFY(pid > 0);
    const QStringList arguments = server.arguments();

    QFile::remove(m_pidFile);
    server.startProcess(QStringLiteral(ORVIPC_PEER_PATH), {QStringLiteral("companion"), m_pidFile + QLatin1String("2")});
    server.startProcess();
    QCOMPARE(server.program(), QStringLiteral(ORVIPC_PEER_PATH));
    QCOMPARE(server.arguments(), arguments);
    QTest::qWait(200);
    QVERIFY(!QFile::exists(m_pidFile) && !QFile::exists(m_pidFile + QLatin1String("2")));

    // also after the first companion has gone
    server.killProcess();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    server.startProcess();
    QTest::qWait(200);
    QVERIFY(!QFile::exists(m_pidFile));
}

void tst_Companion::storedProgramAndArguments()
{
    OrvIPCLocalServer server;
    server.setProgram(QStringLiteral(ORVIPC_PEER_PATH));
    server.setArguments({QStringLiteral("companion"), m_pidFile});
    server.startProcess();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_pidFile), 10000);
}

void tst_Companion::serverDestructionEndsCompanion_data()
{
    QTest::addColumn<bool>("killOnDestruction");
    QTest::newRow("kills it") << true;
    QTest::newRow("delkillProcess(false)") << false;
}

void tst_Companion::serverDestructionEndsCompanion()
{
    QFETCH(bool, killOnDestruction);
    auto server = std::make_unique<OrvIPCLocalServer>();
    QSignalSpy crashed(server.get(), &OrvIPCLocalServer::crashed);
    if (!killOnDestruction)
        server->delkillProcess(false);
    const qint64 pid = startCompanion(*server);
    QVERIFY(pid > 0);
    if (!killOnDestruction)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Destroyed while process")));
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(pid), 10000);
    QCOMPARE(crashed.count(), 0);   // our own teardown is not reported
}

void tst_Companion::postEndsWhenCompanionCrashes()
{
    OrvIPCLocalServer server;
    QVERIFY(startCompanion(server) > 0);
    const EndpointWatcher<OrvIPCLocalServer> watcher(&server);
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
    auto *process = server.findChild<QProcess *>();
    QVERIFY(process);
    Q_EMIT process->errorOccurred(QProcess::ProcessError(error));
    QTest::qWait(50);
    QCOMPARE(crashed.count(), 0);
    QVERIFY(!processGone(pid));

    // and a crash afterwards still is one
    server.killProcess();
    QTRY_COMPARE_WITH_TIMEOUT(crashed.count(), 1, 10000);
}

QTEST_MAIN(tst_Companion)
#include "tst_companion.moc"
