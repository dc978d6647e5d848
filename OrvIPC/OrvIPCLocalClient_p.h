// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOCALCLIENT_P_H
#define ORVIPCLOCALCLIENT_P_H

#include "OrvIPCLocalClient.h"

class OrvIPCLocalRead;

// The client's state, kept out of the installed header so that it can change without
// changing the public class's size or layout. Internal.
class OrvIPCLocalClientPrivate
{
public:
    OrvIPCLocalClientPrivate(OrvIPCLocalClient *q, OrvIPCLocalClient::Options options);

    OrvIPCLocalRead *m_channel;
    int m_shutdownTimeout = 30000;
    OrvIPCLocalClient::Options m_options;
    qint64 m_peerUserId = -1;
    qint64 m_peerProcessId = -1;
    bool m_warnedReconnect = false;
    // the last connection was refused; Qt's own error() cannot be set to say so
    bool m_refused = false;
};

#endif // ORVIPCLOCALCLIENT_P_H
