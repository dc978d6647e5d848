// SPDX-License-Identifier: MIT
//
// OrvIPC: the receiver is an OrvIPCLocalServer, the sender an OrvIPCLocalClient that
// makes a new OrvIPCData for every message; the round trip is post() against a server
// that sends each message back, the request round trip request() with the next one sent
// from the finished() slot, the pipelined requests request() with 64 in flight.
#include "bench_common.h"

#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>
#include <OrvIPC/OrvIPCReply.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace bench {
namespace {

int orvRecv(const ChildArgs &a)
{
    OrvIPCLocalServer server;
    server.startServer(a.name);
    if (!server.isListening())
        fail("orvipc: cannot listen");
    Check check;
    check.chars = a.chars;
    RecvStats stats;
    qint64 got = 0;
    bool done = false;
    QObject::connect(&server, &OrvIPCLocalServer::crashed, [&] {
        if (!done)
            fail("orvipc: sender left early");
    });
    QObject::connect(&server, &OrvIPCLocalServer::received, [&](const OrvIPCData &m) {
        if (done)
            return;
        check.take(m.type, m.content);
        if (answered(a.kind))
            server.send(m);
        if (++got == a.warm)
            afterWarm(a, stats);
        if (got == a.warm + a.count) {
            done = true;
            stats.report(check);
        }
    });
    quitOnStop(&server);
    say("ready");
    QCoreApplication::exec();
    return 0;
}

int orvSend(const ChildArgs &a)
{
    OrvIPCLocalClient client(a.name);
    if (client.state() != QLocalSocket::ConnectedState)
        fail("orvipc: cannot connect");
    const QString pattern(a.chars, QLatin1Char('x'));
    quint32 seq = 0;

    if (a.kind == Kind::RoundTrip) {
        std::vector<qint64> latencies;
        latencies.reserve(size_t(a.count));
        SendStats stats;
        for (qint64 i = 0; i < a.warm + a.count; ++i) {
            if (i == a.warm)
                stats.start();
            const QString content = makeContent(pattern, seq++);
            const qint64 t = nowNs();
            const QString answer = client.post(OrvIPCData(benchType(), content), ioTimeoutMs);
            if (i >= a.warm)
                latencies.push_back(nowNs() - t);
            if (answer != content)
                fail("orvipc: wrong or no answer");
        }
        say(stats.line() + percentiles(latencies));
        waitFor("stop");
        client.disconnectFromServer();
        return 0;
    }

    if (a.kind == Kind::Request || a.kind == Kind::Pipelined) {
        // no nested loop: the next request goes out from the finished() slot of one
        const qint64 total = a.warm + a.count;
        const qint64 depth = a.kind == Kind::Request ? 1 : kPipelineDepth;
        std::vector<qint64> latencies;
        latencies.reserve(size_t(a.count));
        SendStats stats;
        QEventLoop loop;
        qint64 issued = 0;
        qint64 done = 0;
        std::function<void()> issue = [&] {
            const QString content = makeContent(pattern, seq++);
            const qint64 t = nowNs();
            const bool measured = issued++ >= a.warm;
            client.request(OrvIPCData(benchType(), content), ioTimeoutMs, &loop,
                           [&, content, t, measured](OrvIPCReply *reply) {
                if (reply->outcome() != OrvIPCReply::Answered || reply->content() != content)
                    fail("orvipc: wrong or no answer");
                if (measured)
                    latencies.push_back(nowNs() - t);
                if (++done == a.warm)
                    stats.start();
                if (done == total)
                    loop.quit();
                else if (issued < total)
                    issue();
            });
        };
        while (issued < std::min(depth, total))
            issue();
        loop.exec();
        say(stats.line() + kv("t1", double(nowNs())) + percentiles(latencies));
        waitFor("stop");
        client.disconnectFromServer();
        return 0;
    }

    // flow control: at a high-water mark of about one window of frames, stop sending
    // until the count is below it again. The client's bytesWritten() tells when some of
    // it has gone (queueDrained() alone would let the socket run dry before each refill,
    // where the hand-written sender keeps its window full)
    const qint64 highWater = a.kind == Kind::Stall ? std::numeric_limits<qint64>::max()
                                                    : std::max<qint64>(1, kWindowBytes / frameBytes(a.chars));
    for (qint64 i = 0; i < a.warm; ++i)
        client.send(OrvIPCData(benchType(), makeContent(pattern, seq++)));
    if (!client.waitForBytesWritten(ioTimeoutMs))
        fail("orvipc: write");
    waitFor("go");
    SendStats stats;
    stats.start();
    if (a.kind == Kind::Threaded) {
        QEventLoop loop;
        std::mutex mutex;
        std::condition_variable drained;
        quint64 drains = 0;
        const auto onGone = [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++drains;
            }
            drained.notify_one();
        };
        QObject::connect(&client, &OrvIPCLocalClient::queueDrained, &loop, onGone);
        QObject::connect(&client, &QIODevice::bytesWritten, &loop, onGone);
        bool stalled = false;
        std::thread producer([&] {
            for (qint64 i = 0; i < a.count && !stalled; ++i) {
                client.send(OrvIPCData(benchType(), makeContent(pattern, seq++)));
                if (client.queuedMessages() >= highWater) {
                    std::unique_lock<std::mutex> lock(mutex);
                    const quint64 seen = drains;
                    stalled = !drained.wait_for(lock, std::chrono::milliseconds(ioTimeoutMs),
                                                [&] { return drains != seen || client.queuedMessages() < highWater; });
                }
            }
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        producer.join();
        if (stalled)
            fail("orvipc: write");
    } else {
        QEventLoop drainLoop;
        QTimer guard;   // a receiver that stops for good fails the run instead of hanging it
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &drainLoop, [&drainLoop] { drainLoop.exit(1); });
        QObject::connect(&client, &OrvIPCLocalClient::queueDrained, &drainLoop, &QEventLoop::quit);
        QObject::connect(&client, &QIODevice::bytesWritten, &drainLoop, [&] {
            if (client.queuedMessages() < highWater)
                drainLoop.quit();
        });
        for (qint64 i = 0; i < a.count; ++i) {
            client.send(OrvIPCData(benchType(), makeContent(pattern, seq++)));
            if (client.queuedMessages() >= highWater) {
                guard.start(ioTimeoutMs);
                const int rc = drainLoop.exec();
                guard.stop();
                if (rc != 0)
                    fail("orvipc: write");
            }
        }
    }
    if (!client.waitForBytesWritten(ioTimeoutMs))
        fail("orvipc: write");
    waitFor("stop");
    say(stats.line());
    client.disconnectFromServer();
    return 0;
}

} // namespace

int runOrvIPC(bool recv, const ChildArgs &a) { return recv ? orvRecv(a) : orvSend(a); }

} // namespace bench
