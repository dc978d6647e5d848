// SPDX-License-Identifier: MIT
#ifndef ORVIPCPEERCREDENTIALS_P_H
#define ORVIPCPEERCREDENTIALS_P_H

#include <QtCore/QString>
#include <QtCore/QtGlobal>

// Who is at the other end of a connected local socket, as the system tells it: the
// user and process that made the connection (for a listening socket, the one that
// called listen). -1 where the system does not tell. Internal.
struct OrvIPCPeerCredentials
{
    qint64 userId = -1;
    qint64 processId = -1;

    static OrvIPCPeerCredentials of(qintptr socketDescriptor);

    // Whether a client may talk to a server with these credentials: the server runs as
    // the user this process acts as, or as root. Where the system tells nothing about
    // peers there is nothing to check, and any server is accepted. Otherwise why says,
    // for errorString(), what is wrong.
    bool trustedAsServer(QString *why) const;
};

#endif // ORVIPCPEERCREDENTIALS_P_H
