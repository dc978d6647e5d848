#ifndef ORVIPCLOCALSERVER_H
#define ORVIPCLOCALSERVER_H

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCGlobal.h>

#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

class OrvIPCLocalRead;
class OrvIPCNameLock;

// The listening side: a QLocalServer that serves one peer at a time, exchanging
// OrvIPCData messages with it, and that can start and watch a companion program.
//
// crashed() reports that the peer's connection ended, or that the companion failed to
// start or crashed; after a peer has gone, the next connection is served. A connection
// that arrives while a peer is served is announced by signalsNewConnection() and then
// closed. Use it from the thread that created it, which must run an event loop.
class ORVIPC_EXPORT OrvIPCLocalServer : public QLocalServer
{
    Q_OBJECT

public:
    explicit OrvIPCLocalServer(QObject *parent = nullptr);
    // Writes out what was sent to the peer (up to 30 s), kills the companion unless
    // delkillProcess(false) was called, and closes the server.
    ~OrvIPCLocalServer() override;

    // Listens under name. By default only the user running this process can connect.
    // The name is held by a lock on <socket>.lock that the system lets go when this
    // process ends; a lock file that no live process holds never blocks a name. A socket
    // left behind by a server that died is cleared first; a name held by a live server
    // is left alone, its socket untouched: then isListening() is false and serverError()
    // is QAbstractSocket::AddressInUseError. Does nothing more while already listening.
    void startServer(const QString &name, int maxPendingConnections = 30,
                     QLocalServer::SocketOptions options = QLocalServer::UserAccessOption);
    // Makes the name unreachable and stops taking new peers; a peer being served stays
    // until it leaves. The name stays this server's until it is destroyed.
    void stopServer();
    QString getServerName() const;
    // Only stores the name; it neither starts nor moves listening.
    void setServerName(const QString &name);

    // Queues a copy of data for the peer; waits for one if there is none yet.
    void send(const OrvIPCData &data);
    // Sends data and waits in a local event loop for the answer (same id); returns its
    // content, or an empty string when the connection ends, crashed() is emitted or,
    // with msecs, once msecs have passed.
    QString post(const OrvIPCData &data);
    QString post(const OrvIPCData &data, int msecs);

    /// The user id of the peer being served, as the system tells it (for a decision of
    /// the host's own about a client); -1 while no peer is served, or where unknown.
    qint64 peerUserId() const;
    /// The process id of the peer being served; -1 while none is, or where unknown.
    qint64 peerProcessId() const;

    // The companion program. It is started once per server; further calls do nothing.
    void startProcess(const QString &program, const QStringList &arguments,
                      QIODevice::OpenMode mode = QIODevice::ReadWrite);
    void startProcess(QIODevice::OpenMode mode = QIODevice::ReadWrite);
    void killProcess();
    // Whether the destructor kills the companion itself (true by default). Either way
    // the companion does not outlive the server.
    void delkillProcess(bool kill);
    const QString &program();
    void setProgram(const QString &program);
    QStringList arguments() const;
    void setArguments(const QStringList &arguments);

Q_SIGNALS:
    void received(const OrvIPCData &data);
    void signalsNewConnection(quintptr socketDescriptor);
    void crashed();
    void error(QLocalSocket::LocalSocketError socketError);

protected:
    void incomingConnection(quintptr socketDescriptor) override;

private Q_SLOTS:
    void onNewConnection(quintptr socketDescriptor);
    void onErrorOccurred(QProcess::ProcessError error);
    void onDisconnected();

private:
    bool peerHasLeft(QLocalSocket *socket) const;
    void releaseName();

    QString m_program;
    QStringList m_arguments;
    QProcess *m_process = nullptr;
    QString m_serverName;
    bool m_delkillProcess = true;
    OrvIPCLocalRead *m_channel;
    OrvIPCNameLock *m_nameLock = nullptr;   // held from a successful listen until destruction
    QSet<quintptr> m_attached;         // descriptors taken by onNewConnection, for incomingConnection
};

#endif // ORVIPCLOCALSERVER_H
