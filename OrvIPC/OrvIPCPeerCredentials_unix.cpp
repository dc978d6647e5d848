// SPDX-License-Identifier: MIT
#include "OrvIPCPeerCredentials_p.h"

#include <sys/types.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Asks the kernel who holds the other end, then compares that user with this process's effective
// one. A failed query leaves its field at -1. trustedAsServer() refuses an unknown user id, so an
// error cannot pass as a match.
OrvIPCPeerCredentials OrvIPCPeerCredentials::of(qintptr socketDescriptor)
{
    OrvIPCPeerCredentials peer;
    if (socketDescriptor < 0)
        return peer;
    const int fd = int(socketDescriptor);
#if defined(SO_PEERCRED)
    // Linux: taken by the kernel when the peer connected or listened, not forgeable
    struct ucred cred = {};
    socklen_t length = sizeof cred;
    // The length must match too: cred starts zeroed, and a uid left unfilled would read as 0,
    // root.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
        peer.userId = qint64(cred.uid);
        peer.processId = cred.pid > 0 ? qint64(cred.pid) : -1;
    }
#else
    uid_t uid;
    gid_t gid;
    if (::getpeereid(fd, &uid, &gid) == 0)
        peer.userId = qint64(uid);
#  if defined(LOCAL_PEERPID)
    pid_t pid = 0;
    socklen_t length = sizeof pid;
    // Failure here loses only the process id, which the verdict does not use.
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) == 0 && pid > 0)
        peer.processId = qint64(pid);
#  endif
#endif
    return peer;
}

bool OrvIPCPeerCredentials::trustedAsServer(QString *why) const
{
    const qint64 own = qint64(::geteuid());
    if (userId >= 0 && (userId == own || userId == 0))
        return true;
    // A null why skips the text, not the refusal.
    if (why) {
        *why = userId < 0
            ? QStringLiteral("the system does not tell which user runs it")
            : QStringLiteral("it runs as user id %1 (process %2), neither as this user (%3) nor as root")
                  .arg(userId).arg(processId).arg(own);
    }
    return false;
}
