// SPDX-License-Identifier: MIT
#include "OrvIPCNameLock_p.h"

#include <QtCore/QLockFile>

// Without flock: QLockFile, whose stale detection looks at the process that wrote it.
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
    if (m_file)
        return Acquired;
    auto file = std::make_unique<QLockFile>(m_path);
    // a live holder's lock is never stale, however old; a dead holder's always is
    file->setStaleLockTime(0);
    if (file->tryLock(0)) {
        m_file = std::move(file);
        return Acquired;
    }
    return file->error() == QLockFile::LockFailedError ? HeldElsewhere : Unavailable;
}

void OrvIPCNameLock::unlock()
{
    m_file.reset();   // unlocks and removes the file
}
