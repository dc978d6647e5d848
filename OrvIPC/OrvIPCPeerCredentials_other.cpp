// SPDX-License-Identifier: MIT
#include "OrvIPCPeerCredentials_p.h"

// No user ids to compare here (a named pipe on Windows): nothing is known, nothing checked.
OrvIPCPeerCredentials OrvIPCPeerCredentials::of(qintptr)
{
    return OrvIPCPeerCredentials();
}

bool OrvIPCPeerCredentials::trustedAsServer(QString *) const
{
    return true;
}
