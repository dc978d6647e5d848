// SPDX-License-Identifier: MIT
// The lock that holds a server's name, driven directly. A lock won on a lock file that
// is no longer the one at its path holds nothing: another server then takes the name
// with the file that is there. Which file is there changes between our open() and our
// flock() exactly when the previous holder lets go (it removes the file) and a newcomer
// makes a new one; this suite puts that change there on purpose, by running a step of
// its own inside each flock() call.
#include "OrvIPCNameLock_p.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <functional>

#if defined(Q_OS_UNIX)
#  include <fcntl.h>
#  include <sys/file.h>
#  include <sys/syscall.h>
#  include <unistd.h>

namespace {
// runs at the start of every flock() of this process while set
std::function<void()> g_beforeFlock;
int g_flockCalls = 0;
}

// Takes the place of the C library's flock() for this executable, which links the lock's
// code statically; everything else passes straight to the system.
extern "C" int flock(int fd, int operation) noexcept
{
    ++g_flockCalls;
    if (g_beforeFlock) {
        const std::function<void()> step = g_beforeFlock;
        step();
    }
    return int(::syscall(SYS_flock, fd, operation));
}
#endif

class tst_NameLock : public QObject
{
    Q_OBJECT

public:
    enum Change { Removed, Replaced, TakenByAnother, ReplacedEveryTime };
    Q_ENUM(Change)

private Q_SLOTS:
    void init();
    void cleanup();
    void fileChangesBeforeTheLock_data();
    void fileChangesBeforeTheLock();
    void unlockLeavesANewHoldersFile();

private:
    QString m_path;
    QTemporaryDir m_dir;
};

void tst_NameLock::init()
{
#if defined(Q_OS_UNIX)
    QVERIFY(m_dir.isValid());
    m_path = m_dir.filePath(QStringLiteral("name.lock"));
    g_beforeFlock = nullptr;
    g_flockCalls = 0;
#else
    QSKIP("the lock is flock() on Unix; QLockFile elsewhere");
#endif
}

void tst_NameLock::cleanup()
{
#if defined(Q_OS_UNIX)
    g_beforeFlock = nullptr;
    QFile::remove(m_path);
#endif
}

#if defined(Q_OS_UNIX)
namespace {

// a new, empty file at path, as a newcomer's open() makes it
bool makeFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace
#endif

void tst_NameLock::fileChangesBeforeTheLock_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("acquired");
    // the holder has gone and the file with it: the lock is the one on a new file
    QTest::newRow("file removed") << Removed << true;
    QTest::newRow("file replaced") << Replaced << true;
    // the holder has gone and a newcomer took the name with a new file: it is the newcomer's
    QTest::newRow("name taken meanwhile") << TakenByAnother << false;
    // the name changes hands all the time: give up rather than go on for ever
    QTest::newRow("file replaced before every lock") << ReplacedEveryTime << false;
}

void tst_NameLock::fileChangesBeforeTheLock()
{
#if defined(Q_OS_UNIX)
    QFETCH(Change, change);
    QFETCH(bool, acquired);
    QVERIFY(makeFile(m_path));   // left by an earlier holder
    const QByteArray path = QFile::encodeName(m_path);
    OrvIPCNameLock newcomer(m_path);
    int steps = 0;
    g_beforeFlock = [&] {
        if (change != ReplacedEveryTime && steps > 0)
            return;
        ++steps;
        ::unlink(path.constData());
        if (change == TakenByAnother) {
            g_beforeFlock = nullptr;   // its own flock() runs undisturbed
            QCOMPARE(newcomer.tryLock(), OrvIPCNameLock::Acquired);
        } else if (change != Removed) {
            QVERIFY(makeFile(m_path));
        }
    };

    OrvIPCNameLock lock(m_path);
    const OrvIPCNameLock::Result result = lock.tryLock();
    g_beforeFlock = nullptr;
    QVERIFY(steps > 0);
    QCOMPARE(result, acquired ? OrvIPCNameLock::Acquired : OrvIPCNameLock::HeldElsewhere);
    QVERIFY(QFile::exists(m_path));
    OrvIPCNameLock another(m_path);
    if (change == ReplacedEveryTime) {
        // nothing was kept of the attempts: the name is free once the churn stops
        QCOMPARE(another.tryLock(), OrvIPCNameLock::Acquired);
    } else {
        // whoever holds the name holds the file at the path: nobody else gets that one
        QCOMPARE(another.tryLock(), OrvIPCNameLock::HeldElsewhere);
    }
#endif
}

void tst_NameLock::unlockLeavesANewHoldersFile()
{
#if defined(Q_OS_UNIX)
    // Our file was removed under us (a clean-up of the temporary folder, say) and
    // another server took the name with a new one: letting go of ours must not remove
    // theirs, or a third could take the name while they hold it.
    OrvIPCNameLock first(m_path);
    QCOMPARE(first.tryLock(), OrvIPCNameLock::Acquired);
    QVERIFY(QFile::remove(m_path));
    OrvIPCNameLock second(m_path);
    QCOMPARE(second.tryLock(), OrvIPCNameLock::Acquired);
    first.unlock();
    QVERIFY(QFile::exists(m_path));
    OrvIPCNameLock third(m_path);
    QCOMPARE(third.tryLock(), OrvIPCNameLock::HeldElsewhere);
    // and the holder's own unlock removes it, which frees the name
    second.unlock();
    QVERIFY(!QFile::exists(m_path));
    QCOMPARE(third.tryLock(), OrvIPCNameLock::Acquired);
#endif
}

QTEST_GUILESS_MAIN(tst_NameLock)
#include "tst_namelock.moc"
