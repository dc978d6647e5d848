// SPDX-License-Identifier: MIT
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "TestNames.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

// Names a server refuses, with a reason a person can read, and the client's error()
// getter beside its error signal.

namespace {

// A name whose socket path (in the temporary folder, where a relative name goes)
// takes exactly bytes bytes.
QString nameWithPathBytes(int bytes)
{
    const QString prefix = uniqueSocketName("names") + QLatin1Char('-');
    const int folder = QFile::encodeName(QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/')).size();
    return prefix + QString(bytes - folder - prefix.size(), QLatin1Char('n'));
}

// the longest socket path that Qt takes here: Qt 6 on Linux keeps one byte more spare
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && defined(Q_OS_LINUX)
constexpr int kLongestPath = 106;
#else
constexpr int kLongestPath = 107;
#endif

} // namespace

class tst_Names : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void errorGetterAndSignal();
    void socketPathLength_data();
    void socketPathLength();
    void abstractNameRefused();
};

void tst_Names::errorGetterAndSignal()
{
    OrvIPCLocalClient lonely(uniqueSocketName("names-nobody"));
    QCOMPARE(lonely.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(lonely.error(), QLocalSocket::ServerNotFoundError);

    const QString name = uniqueSocketName("names");
    auto server = std::make_unique<OrvIPCLocalServer>();
    server->startServer(name);
    QVERIFY(server->isListening());
    OrvIPCLocalClient client(name);
    QCOMPARE(client.state(), QLocalSocket::ConnectedState);

    // both ways of connecting to the signal reach the endpoint's own
    QList<QLocalSocket::LocalSocketError> byPointer;
    connect(&client, QOverload<QLocalSocket::LocalSocketError>::of(&OrvIPCLocalClient::error), &client,
            [&byPointer](QLocalSocket::LocalSocketError e) { byPointer << e; });
    QSignalSpy byName(&client, SIGNAL(error(QLocalSocket::LocalSocketError)));
    QVERIFY(byName.isValid());

    server.reset();   // the peer goes: Qt reports PeerClosedError
    QTRY_COMPARE_WITH_TIMEOUT(byPointer.size(), 1, 10000);
    QCOMPARE(byPointer.first(), QLocalSocket::PeerClosedError);
    QCOMPARE(byName.count(), 1);
    QCOMPARE(client.error(), QLocalSocket::PeerClosedError);
}

void tst_Names::socketPathLength_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("listens");

    QTest::newRow("longest path") << nameWithPathBytes(kLongestPath) << true;
    QTest::newRow("one byte more") << nameWithPathBytes(kLongestPath + 1) << false;
    QTest::newRow("300 bytes") << nameWithPathBytes(300) << false;
    // an absolute name is its own path
    QTest::newRow("absolute, 200 bytes")
        << QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + QString(200, QLatin1Char('x')) << false;
}

void tst_Names::socketPathLength()
{
#if !defined(Q_OS_UNIX)
    QSKIP("local socket paths are a Unix matter");
#endif
    QFETCH(QString, name);
    QFETCH(bool, listens);
    OrvIPCLocalServer server;
    server.startServer(name);
    QVERIFY2(server.isListening() == listens, qPrintable(server.errorString()));
    if (listens) {
        OrvIPCLocalClient client(name);
        QCOMPARE(client.state(), QLocalSocket::ConnectedState);
        client.disconnectFromServer();
        return;
    }
    QCOMPARE(server.serverError(), QAbstractSocket::HostNotFoundError);
    QVERIFY2(server.errorString().contains(QLatin1String("too long")), qPrintable(server.errorString()));
    QVERIFY2(server.errorString().contains(QStringLiteral("at most %1").arg(kLongestPath)),
             qPrintable(server.errorString()));

    // a later start with a good name listens and tells Qt's story again
    const QString good = uniqueSocketName("names");
    server.startServer(good);
    QVERIFY(server.isListening());
    QVERIFY(!server.errorString().contains(QLatin1String("too long")));
}

void tst_Names::abstractNameRefused()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 2, 0)
    QSKIP("QLocalServer::AbstractNamespaceOption is Qt 6's");
#else
    // a file of the same name in the temporary folder belongs to someone else
    const QString name = uniqueSocketName("names-abstract");
    const QString unrelated = QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
    {
        QFile file(unrelated);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a socket");
    }
    OrvIPCLocalServer server;
    server.startServer(name, 30, QLocalServer::AbstractNamespaceOption);
    QVERIFY(!server.isListening());
    QCOMPARE(server.serverError(), QAbstractSocket::UnsupportedSocketOperationError);
    QVERIFY2(server.errorString().contains(QLatin1String("AbstractNamespaceOption")), qPrintable(server.errorString()));
    server.stopServer();   // nor does stopping what never started

    QFile file(unrelated);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("not a socket"));
    file.close();
    QVERIFY(file.remove());
    QVERIFY(!QFile::exists(unrelated + QLatin1String(".lock")));
#endif
}

QTEST_MAIN(tst_Names)
#include "tst_names.moc"
