// SPDX-License-Identifier: MIT
#ifndef ORVIPCNAMELOCK_P_H
#define ORVIPCNAMELOCK_P_H

#include <QtCore/QString>

#include <memory>

class QLockFile;

// Holds a server name: a lock on the file <socket path>.lock, kept by the kernel for as
// long as the process that took it lives (flock on Unix). What a file contains or who
// wrote it does not matter; a file that no live process holds never blocks the name.
// Unlocking removes the file. Internal.
class OrvIPCNameLock
{
public:
    enum Result {
        Acquired,       // ours until unlock() or destruction
        HeldElsewhere,  // another live process (or another server here) holds the name
        Unavailable     // no lock can be had on that file at all
    };

    explicit OrvIPCNameLock(const QString &lockFilePath);
    ~OrvIPCNameLock();
    OrvIPCNameLock(const OrvIPCNameLock &) = delete;
    OrvIPCNameLock &operator=(const OrvIPCNameLock &) = delete;

    Result tryLock();
    void unlock();

private:
    QString m_path;
#if defined(Q_OS_UNIX)
    int m_fd = -1;
#else
    std::unique_ptr<QLockFile> m_file;
#endif
};

#endif // ORVIPCNAMELOCK_P_H
