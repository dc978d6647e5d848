// SPDX-License-Identifier: MIT
// Built against the installed package only: the public headers stand on their own, the
// library links, and a server and a client in this one process exchange a message.
#include <OrvIPC/OrvIPCBlockRunner.h>
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    OrvIPCBlockRunner::init();

    const QString name = QStringLiteral("orvipc-consumer-%1").arg(QCoreApplication::applicationPid());
    OrvIPCLocalServer server;
    server.startServer(name);
    if (!server.isListening()) {
        std::printf("cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    OrvIPCLocalClient client(name);

    QString got;
    QObject::connect(&server, &OrvIPCLocalServer::received, &app, [&](const OrvIPCData &m) {
        got = m.content;
        client.disconnectFromServer();
        app.quit();
    });
    QTimer::singleShot(10000, &app, [&app] { app.exit(2); });
    client.send(OrvIPCData(QStringLiteral("ping"), QStringLiteral("hello")));
    const int rc = app.exec();
    std::printf("server received \"%s\"\n", qPrintable(got));
    return rc == 0 && got == QLatin1String("hello") ? 0 : 1;
}
