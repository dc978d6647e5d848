// SPDX-License-Identifier: MIT
#ifndef ORVIPCLOCALSERVER_P_H
#define ORVIPCLOCALSERVER_P_H

#include "OrvIPCLocalServer.h"

#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QSocketNotifier>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QLocalServer>

class OrvIPCLocalRead;
class OrvIPCNameLock;
class QLocalSocket;

// The server's state, kept out of the installed header so that it can change without
// changing the public class's size or layout. Internal.
class OrvIPCLocalServerPrivate
{
public:
    explicit OrvIPCLocalServerPrivate(OrvIPCLocalServer *q);

    static bool peerHasLeft(QLocalSocket *socket);
    // Qt's notifier of the listening socket, watched for the end of listening that Qt
    // brings about itself (a failed accept) or that a QLocalServer::close() call brings
    static void watchListening(OrvIPCLocalServer *q, const QString &name, QObject *old = nullptr);
    static void unwatchListening(OrvIPCLocalServer *q);
    static void checkListening(OrvIPCLocalServer *q);
    static void listenAgain(OrvIPCLocalServer *q);
    static void listeningClosed(OrvIPCLocalServer *q);
    bool refuseName(const QString &name, QLocalServer::SocketOptions options);
    void launchProcess();
    // The companion's ends reach the host from the event loop, once QProcess is done.
    struct CompanionReport;
    void queueReport(OrvIPCLocalServer *q, const std::shared_ptr<CompanionReport> &report);
    static void deliverReport(OrvIPCLocalServer *q, CompanionReport report, quint64 outer);
    bool reportingReplacedCompanion() const;
    void releaseName();

    QString m_program;
    QStringList m_arguments;
    QProcess *m_process = nullptr;
    QString m_serverName;
    bool m_delkillProcess = true;
    OrvIPCLocalRead *m_channel;
    OrvIPCNameLock *m_nameLock = nullptr;   // held from a successful listen until destruction
    QSet<quintptr> m_attached;         // descriptors taken by onNewConnection, for incomingConnection
    int m_shutdownTimeout = 30000;
    QIODevice::OpenMode m_processMode = QIODevice::ReadWrite;   // of the last start
    QProcess::ProcessChannelMode m_channelMode = QProcess::ForwardedChannels;
    bool m_restarting = false;         // restartProcess() is ending the companion
    QString m_refusal;                 // why startServer() refused the name, if it did
    QAbstractSocket::SocketError m_refusalError = QAbstractSocket::UnknownSocketError;
    quint64 m_launches = 0;            // companions started so far, the current one included
    quint64 m_reportedLaunch = 0;      // the companion whose end is being reported, if any
    bool m_ownKill = false;            // restartProcess() killed the current companion
    std::shared_ptr<CompanionReport> m_openReport;   // a crash still waiting for its exit code
    QString m_listenedName;            // the name QLocalServer was last made to listen under
    QPointer<QSocketNotifier> m_listenNotifier;   // Qt's, a child of the server; watched
    bool m_accepted = false;           // incomingConnection() ran since the last check
};

#endif // ORVIPCLOCALSERVER_P_H
