// SPDX-License-Identifier: MIT
//
// ZeroMQ ipc:// as its users write it: PUSH/PULL and REQ/REP, one zmq message per frame,
// the fields encoded straight into the message's memory (zmq_msg_init_size), and on
// receipt read from zmq_msg_data() into an owned type, id and content.
#include "bench_common.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <thread>

#include <zmq.h>

namespace bench {
namespace {

QByteArray zmqEndpoint(const QString &name)
{
    return "ipc://" + QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".zmq"));
}

// the same window as the others, as a high-water mark in messages (zmq's own flow control)
int zmqHighWater(const ChildArgs &a)
{
    if (a.kind == Kind::Stall || a.kind == Kind::RoundTrip)
        return 1000; // zmq's default
    return int(std::clamp<qint64>(kWindowBytes / frameBytes(a.chars), 1, 1000));
}

void *zmqSocket(void *context, int type, const ChildArgs &a)
{
    void *s = zmq_socket(context, type);
    const int hwm = zmqHighWater(a);
    const int timeout = ioTimeoutMs;
    const int linger = 0;
    zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    return s;
}

// one message of these fields, encoded in place; zmq owns the memory once it is sent
bool sendFields(void *s, const QString &type, const char *id, int idSize, const QString &content)
{
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, size_t(encodedSize(type, idSize, content))) != 0)
        return false;
    encodeFrame(static_cast<char *>(zmq_msg_data(&msg)), type, id, idSize, content);
    if (zmq_msg_send(&msg, s, 0) < 0) {
        zmq_msg_close(&msg);
        return false;
    }
    return true;
}

bool readFields(zmq_msg_t &msg, QString &type, QByteArray &id, QString &content)
{
    return decodeFrame(static_cast<const char *>(zmq_msg_data(&msg)), qint64(zmq_msg_size(&msg)), type, id,
                       content);
}

int zmqRecv(const ChildArgs &a)
{
    void *context = zmq_ctx_new();
    void *s = zmqSocket(context, a.kind == Kind::RoundTrip ? ZMQ_REP : ZMQ_PULL, a);
    if (zmq_bind(s, zmqEndpoint(a.name).constData()) != 0)
        fail("zmq: cannot bind");
    say("ready");
    Check check;
    check.chars = a.chars;
    RecvStats stats;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    for (qint64 i = 0; i < a.warm + a.count; ++i) {
        if (zmq_msg_recv(&msg, s, 0) < 0)
            fail("zmq: receive");
        QString type, content;
        QByteArray id;
        if (!readFields(msg, type, id, content))
            ++check.errors;
        check.take(type, content);
        if (a.kind == Kind::RoundTrip && !sendFields(s, type, id.constData(), id.size(), content))
            fail("zmq: send");
        if (i + 1 == a.warm)
            afterWarm(a, stats);
    }
    zmq_msg_close(&msg);
    stats.report(check);
    waitFor("stop");
    zmq_close(s);
    zmq_ctx_term(context);
    return 0;
}

int zmqSend(const ChildArgs &a)
{
    void *context = zmq_ctx_new();
    void *s = zmqSocket(context, a.kind == Kind::RoundTrip ? ZMQ_REQ : ZMQ_PUSH, a);
    if (zmq_connect(s, zmqEndpoint(a.name).constData()) != 0)
        fail("zmq: cannot connect");
    // the fields of the message being sent: a fresh id and sequence number written into
    // them in place, then encoded into the zmq message
    const QString type = benchType();
    QString content(a.chars, QLatin1Char('x'));
    char id[38];
    quint32 seq = 0;
    quint64 ids = 0;
    auto sendOne = [&] {
        writeCounterId(id, ++ids);
        writeSeq(content.data(), seq++);
        if (!sendFields(s, type, id, int(sizeof id), content))
            fail("zmq: send");
    };

    if (a.kind == Kind::RoundTrip) {
        std::vector<qint64> latencies;
        latencies.reserve(size_t(a.count));
        SendStats stats;
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        for (qint64 i = 0; i < a.warm + a.count; ++i) {
            if (i == a.warm)
                stats.start();
            const qint64 t = nowNs();
            sendOne();
            if (zmq_msg_recv(&msg, s, 0) < 0)
                fail("zmq: no answer");
            QString answerType, answer;
            QByteArray answerId;
            const bool readable = readFields(msg, answerType, answerId, answer);
            if (i >= a.warm)
                latencies.push_back(nowNs() - t);
            if (!readable || answerId != QByteArray::fromRawData(id, int(sizeof id)) || answer != content)
                fail("zmq: wrong answer");
        }
        zmq_msg_close(&msg);
        say(stats.line() + percentiles(latencies));
        waitFor("stop");
    } else {
        for (qint64 i = 0; i < a.warm; ++i)
            sendOne();
        waitFor("go");
        SendStats stats;
        stats.start();
        auto burst = [&] {
            for (qint64 i = 0; i < a.count; ++i)
                sendOne();
        };
        if (a.kind == Kind::Threaded) {
            // a zmq socket belongs to one thread at a time; std::thread's start and join
            // are the full barriers that zmq asks for when a socket changes threads
            std::thread producer(burst);
            producer.join();
        } else {
            burst();
        }
        waitFor("stop");
        say(stats.line());
    }
    zmq_close(s);
    zmq_ctx_term(context);
    return 0;
}

} // namespace

int runZmq(bool recv, const ChildArgs &a) { return recv ? zmqRecv(a) : zmqSend(a); }

} // namespace bench
