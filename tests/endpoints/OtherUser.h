// SPDX-License-Identifier: MIT
#ifndef ORVIPC_OTHERUSER_H
#define ORVIPC_OTHERUSER_H

#include "PeerProcess.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <memory>

#if defined(Q_OS_UNIX)
#  include <pwd.h>
#  include <unistd.h>
#endif

// Runs the peer as the user "nobody": needs root and setpriv. The peer and the library
// are copied where that user can reach them, whatever the build directory's rights.
// (A suite that uses it defines ORVIPC_PEER_PATH, ORVIPC_LIBRARY_PATH and
// ORVIPC_LIBRARY_SONAME, as the endpoint suites do.)
class OtherUser
{
public:
    // Each failed check stores its reason in m_whyNot and returns, so m_available turns true only
    // once every step has passed.
    OtherUser()
    {
#if defined(Q_OS_UNIX)
        if (::geteuid() != 0) {
            m_whyNot = "only root can run a process as another user";
            return;
        }
        const struct passwd *pw = ::getpwnam("nobody");
        m_setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (!pw || m_setpriv.isEmpty()) {
            m_whyNot = "needs the user nobody and setpriv";
            return;
        }
        m_uid = qint64(pw->pw_uid);
        m_gid = qint64(pw->pw_gid);
        // The order matters: the folder must exist before the copies go in. The library is copied
        // under its soname because that is the name the dynamic loader looks for. QTemporaryDir
        // creates a folder that only its owner may enter, so read and execute for others are added
        // last.
        if (!m_dir.isValid()
            || !QFile::copy(QStringLiteral(ORVIPC_PEER_PATH), m_dir.filePath(QStringLiteral("orvipc_peer")))
            || !QFile::copy(QStringLiteral(ORVIPC_LIBRARY_PATH), m_dir.filePath(QStringLiteral(ORVIPC_LIBRARY_SONAME)))
            || !QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::ExeOther)) {
            m_whyNot = "cannot copy the peer where nobody can run it";
            return;
        }
        if (!(QFileInfo(QDir::tempPath()).permissions() & QFileDevice::WriteOther)) {
            m_whyNot = "nobody cannot write to the temporary folder";
            return;
        }
        m_available = true;
#else
        m_whyNot = "user ids are a Unix thing";
#endif
    }

    // Check this before peer() or shell(): until then m_setpriv may be empty and the ids -1.
    bool available() const { return m_available; }
    const char *whyNot() const { return m_whyNot; }
    qint64 uid() const { return m_uid; }

    // setpriv's arguments to run program as nobody
    QStringList as(const QString &program, const QStringList &arguments) const
    {
        // Changing the group id obliges setpriv to be told about supplementary groups; clearing
        // them drops root's. The "--" ends setpriv's own options, so a dash in the program's
        // arguments is left to the program. With uid 65534 the list starts with "--reuid=65534".
        return QStringList{QStringLiteral("--reuid=%1").arg(m_uid), QStringLiteral("--regid=%1").arg(m_gid),
                           QStringLiteral("--clear-groups"), QStringLiteral("--"), program}
            + arguments;
    }
    std::unique_ptr<PeerProcess> peer(const QStringList &arguments) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // setpriv hands its environment on to the peer, which finds the copied library through
        // this; an inherited value is replaced.
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), m_dir.path());
        return std::make_unique<PeerProcess>(m_setpriv, as(m_dir.filePath(QStringLiteral("orvipc_peer")), arguments),
                                             environment);
    }
    // runs a shell command as nobody, to its end
    bool shell(const QString &command) const
    {
        QProcess sh;
        sh.start(m_setpriv, as(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}));
        // False also when setpriv cannot start or the command outlasts 10 seconds; sh's destructor
        // then kills it.
        return sh.waitForFinished(10000) && sh.exitStatus() == QProcess::NormalExit && sh.exitCode() == 0;
    }

    static const OtherUser &nobody()
    {
        // Built on the first call, so the checks and copies happen once per process; the folder
        // goes when statics are destroyed at exit.
        static const OtherUser user;
        return user;
    }

private:
    QTemporaryDir m_dir;
    QString m_setpriv;
    const char *m_whyNot = nullptr;
    // Wider than uid_t, so -1 cannot collide with a real id.
    qint64 m_uid = -1;
    qint64 m_gid = -1;
    bool m_available = false;
};

#endif // ORVIPC_OTHERUSER_H
