// SPDX-License-Identifier: MIT
#include "OrvIPCNameLock_p.h"

#include <QtCore/QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int openLockFile(const QByteArray &path)
{
    // Read-only is enough for flock, and works on a file that another user created.
    // O_NONBLOCK: a FIFO put under the name must not hang us; O_NOFOLLOW: a symbolic
    // link must not send us elsewhere.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool isFileAt(int fd, const QByteArray &path)
{
    struct stat opened, named;
    return ::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

OrvIPCNameLock::OrvIPCNameLock(const QString &lockFilePath)
    : m_path(lockFilePath)
{
}

OrvIPCNameLock::~OrvIPCNameLock()
{
    unlock();
}

OrvIPCNameLock::Result OrvIPCNameLock::tryLock()
{
    if (m_fd >= 0)
        return Acquired;
    const QByteArray path = QFile::encodeName(m_path);
    // A holder removes the file before it lets go, so a lock won on a file that is no
    // longer at the path is worth nothing: then try again with the one there now.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = openLockFile(path);
        if (fd < 0) {
            // the file came and went between our opens: others are taking and giving up
            // the name right now, which is no reason to listen without a lock
            if (errno == ENOENT || errno == EEXIST)
                continue;
            return Unavailable;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return Unavailable;
        }
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? HeldElsewhere : Unavailable;
        }
        if (isFileAt(fd, path)) {
            m_fd = fd;
            return Acquired;
        }
        ::close(fd);
    }
    // the file keeps being replaced: others are taking and giving up the name right now
    return HeldElsewhere;
}

void OrvIPCNameLock::unlock()
{
    if (m_fd < 0)
        return;
    // removed while still held: whoever opened it meanwhile sees that it is gone
    const QByteArray path = QFile::encodeName(m_path);
    if (isFileAt(m_fd, path))
        ::unlink(path.constData());
    ::close(m_fd);
    m_fd = -1;
}
