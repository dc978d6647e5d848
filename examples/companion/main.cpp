// SPDX-License-Identifier: MIT
// The host starts this same program again as its companion, with --companion NAME.
// The companion connects, says hello, asks the host a question with post() and leaves;
// the host answers, sees the companion go (crashed()) and quits.
//
//   companion_example            run the host (it starts the companion itself)
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <cstdio>

static int runCompanion(const QString &name)
{
    OrvIPCLocalClient client(name);
    if (client.state() != QLocalSocket::ConnectedState)
        return 1;
    client.send(OrvIPCData(QStringLiteral("hello"), QStringLiteral("companion is up")));
    const QString answer = client.post(OrvIPCData(QStringLiteral("question"), QStringLiteral("what is 6 x 7?")), 5000);
    client.send(OrvIPCData(QStringLiteral("note"), QStringLiteral("the host said ") + answer));
    // leave cleanly: what was sent is written first, then the connection closes
    client.disconnectFromServer();
    return answer == QLatin1String("42") ? 0 : 1;
}

static int runHost(QCoreApplication &app)
{
    const QString name = QStringLiteral("orvipc-example-%1").arg(QCoreApplication::applicationPid());
    OrvIPCLocalServer server;
    server.startServer(name);
    if (!server.isListening()) {
        std::fprintf(stderr, "cannot listen under %s: %s\n", qPrintable(name), qPrintable(server.errorString()));
        return 1;
    }

    int result = 1;
    QObject::connect(&server, &OrvIPCLocalServer::received, &app, [&](const OrvIPCData &m) {
        std::printf("host: received %s: %s\n", qPrintable(m.type), qPrintable(m.content));
        if (m.type == QLatin1String("question")) {
            OrvIPCData answer(m);   // a copy keeps the id: that is what makes it the answer
            answer.content = QStringLiteral("42");
            server.send(answer);
        } else if (m.type == QLatin1String("note")) {
            result = 0;
        }
    });
    QObject::connect(&server, &OrvIPCLocalServer::crashed, &app, [&app] {
        std::printf("host: the companion has gone\n");
        app.quit();
    });
    QTimer::singleShot(20000, &app, [&app] {
        std::fprintf(stderr, "host: no end in sight, giving up\n");
        app.exit(1);
    });

    server.startProcess(QCoreApplication::applicationFilePath(), {QStringLiteral("--companion"), name});
    std::printf("host: started the companion\n");
    std::fflush(stdout);
    return app.exec() == 0 ? result : 1;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--companion"))
        return runCompanion(args.at(2));
    return runHost(app);
}
