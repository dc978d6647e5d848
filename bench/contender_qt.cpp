// SPDX-License-Identifier: MIT
//
// Hand-written QLocalServer/QLocalSocket code, as a Qt user writes it: frames built and
// read with QDataStream, the reader takes the length word and then the whole body with
// one read(); the round trip waits in a nested QEventLoop with a timer; requests without
// a nested loop are matched to their answers by id in readyRead, the next one written
// from there (one at a time, or 64 in flight).
#include "bench_common.h"

#include <QtCore/QEventLoop>
#include <QtCore/QHash>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <limits>
#include <thread>

namespace bench {
namespace {

// body = the frame without its length word
bool qtDecode(const QByteArray &body, QString &type, QByteArray &id, QString &content)
{
    QDataStream f(body);
    QString key;
    QByteArray payload;
    f >> key >> payload;
    QDataStream p(payload);
    p.setByteOrder(QDataStream::LittleEndian);
    p >> type >> id >> content;
    return f.status() == QDataStream::Ok && p.status() == QDataStream::Ok;
}

// takes the length word, then the whole body with one read
struct QtReader
{
    qint32 pending = -1;

    // deliver(body) returns false to stop reading
    template<typename Deliver>
    void read(QLocalSocket *socket, Deliver &&deliver)
    {
        for (;;) {
            if (pending < 0) {
                if (socket->bytesAvailable() < 4)
                    return;
                char head[4];
                socket->read(head, 4);
                pending = qFromBigEndian<qint32>(head);
            }
            if (socket->bytesAvailable() < pending)
                return;
            const QByteArray body = socket->read(pending);
            pending = -1;
            if (!deliver(body))
                return;
        }
    }
};

bool drain(QLocalSocket &socket, qint64 above)
{
    while (socket.bytesToWrite() > above) {
        if (!socket.waitForBytesWritten(ioTimeoutMs))
            return false;
    }
    return true;
}

int qtRecv(const ChildArgs &a)
{
    QLocalServer server;
    QLocalServer::removeServer(a.name);
    if (!server.listen(a.name))
        fail("qt: cannot listen");
    Check check;
    check.chars = a.chars;
    RecvStats stats;
    QtReader reader;
    QLocalSocket *socket = nullptr;
    qint64 got = 0;
    bool done = false;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        socket = server.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::disconnected, [&] {
            if (!done)
                fail("qt: sender left early");
        });
        QObject::connect(socket, &QLocalSocket::readyRead, [&] {
            reader.read(socket, [&](const QByteArray &body) {
                QString type, content;
                QByteArray id;
                if (!qtDecode(body, type, id, content))
                    ++check.errors;
                check.take(type, content);
                if (answered(a.kind))
                    socket->write(qtFrame(type, id, content));
                if (++got == a.warm)
                    afterWarm(a, stats);
                if (got == a.warm + a.count) {
                    done = true;
                    drain(*socket, 0);
                    stats.report(check);
                    return false;
                }
                return true;
            });
        });
    });
    quitOnStop(&server);
    say("ready");
    QCoreApplication::exec();
    return 0;
}

int qtSend(const ChildArgs &a)
{
    QLocalSocket socket;
    socket.connectToServer(a.name);
    if (!socket.waitForConnected(ioTimeoutMs))
        fail("qt: cannot connect");
    const QString pattern(a.chars, QLatin1Char('x'));
    quint32 seq = 0;
    quint64 ids = 0;
    auto frame = [&] { return qtFrame(benchType(), counterId(++ids), makeContent(pattern, seq++)); };

    if (a.kind == Kind::RoundTrip) {
        // the nested event loop that post() uses: write, then wait for the answer's id
        QtReader reader;
        QByteArray waitingFor;
        QString answer;
        QEventLoop *loop = nullptr;
        QObject::connect(&socket, &QLocalSocket::readyRead, [&] {
            reader.read(&socket, [&](const QByteArray &body) {
                QString type, content;
                QByteArray id;
                if (qtDecode(body, type, id, content) && id == waitingFor && loop) {
                    answer = content;
                    loop->quit();
                }
                return true;
            });
        });
        std::vector<qint64> latencies;
        latencies.reserve(size_t(a.count));
        SendStats stats;
        for (qint64 i = 0; i < a.warm + a.count; ++i) {
            if (i == a.warm)
                stats.start();
            const qint64 t = nowNs();
            waitingFor = counterId(++ids);
            const QString content = makeContent(pattern, seq++);
            socket.write(qtFrame(benchType(), waitingFor, content));
            QEventLoop wait;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &wait, &QEventLoop::quit);
            timer.start(ioTimeoutMs);
            answer.clear();
            loop = &wait;
            wait.exec();
            loop = nullptr;
            if (i >= a.warm)
                latencies.push_back(nowNs() - t);
            if (answer != content)
                fail("qt: wrong or no answer");
        }
        say(stats.line() + percentiles(latencies));
        waitFor("stop");
        return 0;
    }

    if (a.kind == Kind::Request || a.kind == Kind::Pipelined) {
        // what a user writes without a nested loop: pending requests by id, answered in
        // readyRead, the next one written from there
        struct Pending
        {
            QString content;
            qint64 t;
            bool measured;
        };
        const qint64 total = a.warm + a.count;
        const qint64 depth = a.kind == Kind::Request ? 1 : kPipelineDepth;
        QHash<QByteArray, Pending> pending;
        std::vector<qint64> latencies;
        latencies.reserve(size_t(a.count));
        SendStats stats;
        QEventLoop loop;
        QtReader reader;
        qint64 issued = 0;
        qint64 done = 0;
        const auto issue = [&] {
            const QByteArray id = counterId(++ids);
            const QString content = makeContent(pattern, seq++);
            pending.insert(id, Pending{content, nowNs(), issued++ >= a.warm});
            socket.write(qtFrame(benchType(), id, content));
        };
        QObject::connect(&socket, &QLocalSocket::readyRead, &loop, [&] {
            reader.read(&socket, [&](const QByteArray &body) {
                QString type, content;
                QByteArray id;
                const auto it = qtDecode(body, type, id, content) ? pending.find(id) : pending.end();
                if (it == pending.end() || it->content != content)
                    fail("qt: wrong or no answer");
                if (it->measured)
                    latencies.push_back(nowNs() - it->t);
                pending.erase(it);
                if (++done == a.warm)
                    stats.start();
                if (done == total)
                    loop.quit();
                else if (issued < total)
                    issue();
                return true;
            });
        });
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, &loop, [] { fail("qt: no answer"); });
        guard.start(ioTimeoutMs * 10);
        while (issued < std::min(depth, total))
            issue();
        loop.exec();
        say(stats.line() + kv("t1", double(nowNs())) + percentiles(latencies));
        waitFor("stop");
        return 0;
    }

    for (qint64 i = 0; i < a.warm; ++i)
        socket.write(frame());
    if (!drain(socket, 0))
        fail("qt: write");
    waitFor("go");
    SendStats stats;
    stats.start();
    // the stall workload sends without flow control: it measures what queues up
    const qint64 window = a.kind == Kind::Stall ? std::numeric_limits<qint64>::max() : kWindowBytes;
    if (a.kind == Kind::Threaded) {
        // another thread makes the frames and hands each to the socket's thread with a
        // queued call; every window it waits there until the socket has written all
        const qint64 every = std::max<qint64>(1, kWindowBytes / frameBytes(a.chars));
        QEventLoop loop;
        std::thread producer([&] {
            for (qint64 i = 0; i < a.count; ++i) {
                QByteArray f = frame();
                QMetaObject::invokeMethod(&socket, [&socket, f] { socket.write(f); }, Qt::QueuedConnection);
                if ((i + 1) % every == 0)
                    QMetaObject::invokeMethod(&socket, [&socket] { drain(socket, 0); }, Qt::BlockingQueuedConnection);
            }
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        producer.join();
    } else {
        for (qint64 i = 0; i < a.count; ++i) {
            socket.write(frame());
            if (socket.bytesToWrite() > window && !drain(socket, window))
                fail("qt: write");
        }
    }
    if (!drain(socket, 0))
        fail("qt: write");
    waitFor("stop");
    say(stats.line());
    return 0;
}

} // namespace

int runQt(bool recv, const ChildArgs &a) { return recv ? qtRecv(a) : qtSend(a); }

} // namespace bench
