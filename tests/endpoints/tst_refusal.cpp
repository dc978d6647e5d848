// SPDX-License-Identifier: MIT
// A client that refuses a server of another user tells the host so afterwards, as it
// does for any connection that fails: the refusal in the constructor happens before the
// host can connect a slot to error().
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include "OtherUser.h"
#include "TestNames.h"

#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <memory>

class tst_Refusal : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusalReadsBack_data();
    void refusalReadsBack();
};

void tst_Refusal::refusalReadsBack_data()
{
    QTest::addColumn<bool>("connectLater");
    QTest::newRow("refused in the constructor") << false;
    QTest::newRow("refused on connectToServer()") << true;
}

void tst_Refusal::refusalReadsBack()
{
    const OtherUser &nobody = OtherUser::nobody();
    if (!nobody.available())
        QSKIP(nobody.whyNot());
    QFETCH(bool, connectLater);
    const QString name = uniqueSocketName("refused");
    auto foreign = nobody.peer({QStringLiteral("server"), name});
    QVERIFY2(foreign->detailOf(QStringLiteral("listening")) == QLatin1String("1"), foreign->transcript().constData());
    const auto cleanup = qScopeGuard([&name] { QLocalServer::removeServer(name); });

    std::unique_ptr<OrvIPCLocalClient> client;
    if (connectLater) {
        client = std::make_unique<OrvIPCLocalClient>(uniqueSocketName("nobody-here"));
        QCOMPARE(client->error(), QLocalSocket::ServerNotFoundError);
        client->connectToServer(name);
    } else {
        client = std::make_unique<OrvIPCLocalClient>(name);
    }
    QCOMPARE(client->state(), QLocalSocket::UnconnectedState);
    QCOMPARE(client->error(), QLocalSocket::SocketAccessError);
    QCOMPARE(client->peerUserId(), nobody.uid());
    QVERIFY2(client->errorString().contains(QStringLiteral("user id %1").arg(nobody.uid())),
             qPrintable(client->errorString()));
    // it stays so while nothing else happens to the socket ...
    QTest::qWait(100);
    QCOMPARE(client->error(), QLocalSocket::SocketAccessError);

    // ... and gives way to what the next attempt brings
    client->connectToServer(uniqueSocketName("nobody-here"));
    QCOMPARE(client->state(), QLocalSocket::UnconnectedState);
    QCOMPARE(client->error(), QLocalSocket::ServerNotFoundError);
}

QTEST_GUILESS_MAIN(tst_Refusal)
#include "tst_refusal.moc"
