// SPDX-License-Identifier: MIT
// Throughput and latency of OrvIPC between two processes, against a hand-written
// QLocalSocket baseline measured in the same run.
//
//   orvipc_bench [--rounds N] [--messages N]
//
// Throughput: this process sends N messages to a child process, which reports when it
// has decoded all of them. OrvIPC: OrvIPCLocalServer::send() here, OrvIPCLocalClient's
// received() there. Baseline: what one writes by hand on QLocalSocket for the same job:
// each message serialized with QDataStream into a length-prefixed frame and written as it
// is sent, read back with QDataStream on the other side.
// Latency: round trips of one small message, OrvIPC's post() against a blocking
// write-and-wait ping-pong on a plain QLocalSocket.
// Figures are medians over the rounds; the ratio is OrvIPC / baseline.
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDataStream>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QString kDone = QStringLiteral("done");

QString socketName(const char *tag)
{
    return QStringLiteral("orvipc-bench-%1-%2-%3")
        .arg(QLatin1String(tag))
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- the baseline's wire: [qint32 length][QDataStream payload] -------------------------

QByteArray baselineFrame(const QString &type, const QByteArray &id, const QString &content)
{
    QByteArray payload;
    QDataStream p(&payload, QIODevice::WriteOnly);
    p.setByteOrder(QDataStream::LittleEndian);
    p << type << id << content;
    QByteArray frame;
    QDataStream f(&frame, QIODevice::WriteOnly);
    f << qint32(payload.size());
    return frame + payload;
}

// reads whole frames from socket; returns how many it decoded
int baselineRead(QLocalSocket *socket)
{
    int decoded = 0;
    for (;;) {
        if (socket->bytesAvailable() < 4)
            return decoded;
        QByteArray head = socket->peek(4);
        qint32 length = 0;
        QDataStream(head) >> length;
        if (socket->bytesAvailable() < 4 + length)
            return decoded;
        socket->read(4);
        const QByteArray payload = socket->read(length);
        QDataStream in(payload);
        in.setByteOrder(QDataStream::LittleEndian);
        QString type, content;
        QByteArray id;
        in >> type >> id >> content;
        ++decoded;
    }
}

// --- child side --------------------------------------------------------------------

int runReceiver(const QString &kind, const QString &name, int expected)
{
    if (kind == QLatin1String("orvipc")) {
        OrvIPCLocalClient client(name);
        if (client.state() != QLocalSocket::ConnectedState)
            return 3;
        int count = 0;
        QObject::connect(&client, &OrvIPCLocalClient::received, &client, [&](const OrvIPCData &) {
            if (++count == expected) {
                client.send(OrvIPCData(QStringLiteral("bench"), kDone));
                client.disconnectFromServer();
            }
        });
        QObject::connect(&client, &OrvIPCLocalClient::crashed, qApp, &QCoreApplication::quit);
        return QCoreApplication::exec();
    }
    if (kind == QLatin1String("baseline")) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(5000))
            return 3;
        int count = 0;
        QObject::connect(&socket, &QIODevice::readyRead, &socket, [&] {
            count += baselineRead(&socket);
            if (count == expected) {
                socket.write("!");
                socket.disconnectFromServer();
            }
        });
        QObject::connect(&socket, &QLocalSocket::disconnected, qApp, &QCoreApplication::quit);
        return QCoreApplication::exec();
    }
    if (kind == QLatin1String("orvipc-echo")) {
        OrvIPCLocalServer server;
        server.startServer(name);
        QObject::connect(&server, &OrvIPCLocalServer::received, &server,
                         [&server](const OrvIPCData &m) { server.send(m); });
        QObject::connect(&server, &OrvIPCLocalServer::crashed, qApp, &QCoreApplication::quit);
        std::printf("ready\n");
        std::fflush(stdout);
        return QCoreApplication::exec();
    }
    if (kind == QLatin1String("baseline-echo")) {
        QLocalServer server;
        server.listen(name);
        QLocalSocket *peer = nullptr;
        QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
            peer = server.nextPendingConnection();
            QObject::connect(peer, &QIODevice::readyRead, peer, [&] {
                while (peer->bytesAvailable() >= 4) {
                    QByteArray head = peer->peek(4);
                    qint32 length = 0;
                    QDataStream(head) >> length;
                    if (peer->bytesAvailable() < 4 + length)
                        break;
                    peer->write(peer->read(4 + length));
                }
            });
            QObject::connect(peer, &QLocalSocket::disconnected, qApp, &QCoreApplication::quit);
        });
        std::printf("ready\n");
        std::fflush(stdout);
        return QCoreApplication::exec();
    }
    return 2;
}

// --- parent side --------------------------------------------------------------------

QProcess *startChild(const QStringList &arguments)
{
    auto *child = new QProcess;
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->start(QCoreApplication::applicationFilePath(), arguments);
    child->waitForStarted(10000);
    return child;
}

void endChild(QProcess *child)
{
    if (!child->waitForFinished(10000))
        child->kill();
    child->waitForFinished(5000);
    delete child;
}

// messages per second, or a negative number when the run failed
double throughputOrvIPC(int messages, const QString &content)
{
    const QString name = socketName("tp");
    OrvIPCLocalServer server;
    server.startServer(name);
    bool connected = false;
    bool done = false;
    QObject::connect(&server, &OrvIPCLocalServer::signalsNewConnection, &server, [&] { connected = true; });
    QObject::connect(&server, &OrvIPCLocalServer::received, &server, [&](const OrvIPCData &m) {
        done = m.content == kDone;
    });
    QProcess *child = startChild({QStringLiteral("--receiver"), QStringLiteral("orvipc"), name, QString::number(messages)});
    QElapsedTimer guard;
    guard.start();
    while (!connected && guard.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < messages; ++i)
        server.send(OrvIPCData(QStringLiteral("bench"), content));
    while (!done && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = timer.nsecsElapsed() / 1e9;
    endChild(child);
    return done ? messages / seconds : -1;
}

double throughputBaseline(int messages, const QString &content)
{
    const QString name = socketName("tb");
    QLocalServer server;
    server.listen(name);
    QProcess *child = startChild({QStringLiteral("--receiver"), QStringLiteral("baseline"), name, QString::number(messages)});
    if (!server.waitForNewConnection(10000)) {
        endChild(child);
        return -1;
    }
    QLocalSocket *peer = server.nextPendingConnection();
    bool done = false;
    QObject::connect(peer, &QIODevice::readyRead, peer, [&] { done = peer->readAll().contains('!'); });

    QElapsedTimer timer;
    timer.start();
    const QString type = QStringLiteral("bench");
    for (int i = 0; i < messages; ++i) {
        OrvIPCData m(type, content);   // the same message object the OrvIPC run makes
        peer->write(baselineFrame(m.type, m.id, m.content));
    }
    while (!done && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = timer.nsecsElapsed() / 1e9;
    endChild(child);
    return done ? messages / seconds : -1;
}

// median round trip in microseconds
double latencyOrvIPC(int trips)
{
    const QString name = socketName("lo");
    QProcess *child = startChild({QStringLiteral("--receiver"), QStringLiteral("orvipc-echo"), name, QStringLiteral("0")});
    child->waitForReadyRead(10000);
    std::vector<double> samples;
    {
        OrvIPCLocalClient client(name);
        if (client.state() != QLocalSocket::ConnectedState) {
            endChild(child);
            return -1;
        }
        for (int i = 0; i < trips; ++i) {
            QElapsedTimer t;
            t.start();
            if (client.post(OrvIPCData(QStringLiteral("ping"), QStringLiteral("x")), 5000).isNull())
                break;
            samples.push_back(t.nsecsElapsed() / 1e3);
        }
        client.disconnectFromServer();
    }
    endChild(child);
    return int(samples.size()) == trips ? median(samples) : -1;
}

double latencyBaseline(int trips)
{
    const QString name = socketName("lb");
    QProcess *child = startChild({QStringLiteral("--receiver"), QStringLiteral("baseline-echo"), name, QStringLiteral("0")});
    child->waitForReadyRead(10000);
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(5000)) {
        endChild(child);
        return -1;
    }
    std::vector<double> samples;
    for (int i = 0; i < trips; ++i) {
        QElapsedTimer t;
        t.start();
        OrvIPCData m(QStringLiteral("ping"), QStringLiteral("x"));
        const QByteArray frame = baselineFrame(m.type, m.id, m.content);
        socket.write(frame);
        socket.flush();
        while (socket.bytesAvailable() < frame.size())
            if (!socket.waitForReadyRead(5000))
                break;
        if (socket.read(frame.size()).size() != frame.size())
            break;
        samples.push_back(t.nsecsElapsed() / 1e3);
    }
    socket.disconnectFromServer();
    endChild(child);
    return int(samples.size()) == trips ? median(samples) : -1;
}

void row(const char *what, double orvipc, double baseline, const char *unit)
{
    std::printf("%-34s %12.0f %12.0f %8.2f  %s\n", what, orvipc, baseline,
                baseline > 0 ? orvipc / baseline : 0.0, unit);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 5 && QByteArray(argv[1]) == "--receiver")
        return runReceiver(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), atoi(argv[4]));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("OrvIPC against a hand-written QLocalSocket baseline"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Rounds per figure (median)."), QStringLiteral("n"), QStringLiteral("5")});
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages per throughput round."), QStringLiteral("n"), QStringLiteral("50000")});
    parser.process(app);
    const int rounds = qMax(1, parser.value(QStringLiteral("rounds")).toInt());
    const int messages = qMax(1, parser.value(QStringLiteral("messages")).toInt());

    OrvIPCData::registerMetaType();
    std::printf("%d rounds, medians; ratio = OrvIPC / baseline\n", rounds);
    std::printf("%-34s %12s %12s %8s\n", "", "OrvIPC", "baseline", "ratio");

    const struct { const char *label; int length; int count; } sizes[] = {
        {"throughput, 16-char messages", 16, messages},
        {"throughput, 1000-char messages", 1000, messages / 5},
    };
    bool failed = false;
    for (const auto &size : sizes) {
        const QString content(size.length, QLatin1Char('m'));
        std::vector<double> ours, base;
        for (int r = 0; r < rounds; ++r) {
            // alternate the order, so that neither always runs on a warmer machine
            if (r % 2) {
                base.push_back(throughputBaseline(size.count, content));
                ours.push_back(throughputOrvIPC(size.count, content));
            } else {
                ours.push_back(throughputOrvIPC(size.count, content));
                base.push_back(throughputBaseline(size.count, content));
            }
        }
        failed |= *std::min_element(ours.begin(), ours.end()) < 0 || *std::min_element(base.begin(), base.end()) < 0;
        row(size.label, median(ours), median(base), "messages/s");
    }

    std::vector<double> ours, base;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(latencyOrvIPC(2000));
        base.push_back(latencyBaseline(2000));
    }
    failed |= *std::min_element(ours.begin(), ours.end()) < 0 || *std::min_element(base.begin(), base.end()) < 0;
    row("round trip, post() vs ping-pong", median(ours), median(base), "us (lower is better)");

    if (failed)
        std::printf("some runs failed; their figures are not meaningful\n");
    return failed ? 1 : 0;
}
