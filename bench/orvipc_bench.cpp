// SPDX-License-Identifier: MIT
//
// OrvIPC between two processes against the same exchange written three other ways:
// a raw Unix-domain socket (the floor), hand-written QLocalServer/QLocalSocket code and
// ZeroMQ ipc:// (when built with libzmq). Every contender moves the same frame bytes.
//
//   orvipc_bench [--reps N] [--scale F] [--quick] [--contenders raw,qt,zmq,orvipc]
//                [--workloads t16,t1k,...] [--write-doc docs/benchmarks.md]
//
// The program is its own peer: for every measurement it starts itself twice, as the
// receiver (--child recv) and as the sender (--child send), and collects what the two
// report on stdout. Contenders run interleaved (A B C D A B C D ...) and each figure is
// given as the median over the repetitions with the per-repetition ratios to the raw
// socket and to the hand-written code. It exits non-zero when any run failed or a
// receiver saw a message missing, out of order or damaged.
#include <OrvIPC/OrvIPCData.h>
#include <OrvIPC/OrvIPCLocalClient.h>
#include <OrvIPC/OrvIPCLocalServer.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDataStream>
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QtEndian>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifdef ORVIPC_BENCH_ZMQ
#include <zmq.h>
#endif

namespace {

// --- what every contender shares ----------------------------------------------------

// a sender never has more than this many bytes of frames in flight that it could wait
// for: the flow control a careful user adds so that a burst measures speed, not memory
constexpr qint64 kWindowBytes = 1 << 20;
// how long any single wait may take; --quick shortens it so that a fault fails in seconds
int kIoTimeoutMs = 20000;
const char kHex[] = "0123456789abcdef";

QString frameKey() { return QStringLiteral("OrvIPC.Frame.v1"); }
QString benchType() { return QStringLiteral("bench"); }

qint64 nowNs()
{
    // CLOCK_MONOTONIC is one clock for all processes: the sender starts it, the
    // receiver stops it
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpuUs()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

long minorFaults()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// a "VmHWM:" or "VmRSS:" line of /proc/self/status, in KiB
double statusKiB(const char *key)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    double value = 0;
    const size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, keyLength) == 0) {
            value = std::atof(line + keyLength);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// the content of message seq: its number in 8 hex digits, then 'x' up to chars
QString makeContent(const QString &pattern, quint32 seq)
{
    QString content = pattern;
    QChar *d = content.data();
    for (int i = 7; i >= 0; --i, seq >>= 4)
        d[i] = QLatin1Char(kHex[seq & 15]);
    return content;
}

bool hexDigit(ushort c, quint32 &value)
{
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else
        return false;
    return true;
}

// hand-written ids: a counter, written into the 38 bytes of a braced UUID so that every
// contender's frames have the same size as OrvIPC's
QByteArray counterId(quint64 n)
{
    QByteArray id("{00000000-0000-4000-8000-000000000000}");
    char *d = id.data();
    for (int i = 36; i >= 25; --i, n >>= 4)
        d[i] = kHex[n & 15];
    return id;
}

// the frame as OrvIPC puts it on the wire, built the way one writes it with QDataStream
QByteArray qtFrame(const QString &type, const QByteArray &id, const QString &content)
{
    QByteArray payload;
    {
        QDataStream p(&payload, QIODevice::WriteOnly);
        p.setByteOrder(QDataStream::LittleEndian);
        p << type << id << content;
    }
    QByteArray frame;
    frame.reserve(payload.size() + 46);
    {
        QDataStream f(&frame, QIODevice::WriteOnly);
        f << qint32(0) << frameKey() << payload;
    }
    qToBigEndian<qint32>(qint32(frame.size() - 4), frame.data());
    return frame;
}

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

// frame bytes of a message of chars characters
qint64 frameBytes(int chars) { return 4 + 34 + 4 + 14 + 42 + 4 + 2 * qint64(chars); }
// where the content's characters start in a frame
constexpr int kContentOffset = 102;

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void fail(const QByteArray &why)
{
    say("fail " + why);
    std::fflush(stderr);
    std::_Exit(3);
}

// What a receiver checks on every message: the type, the length, and that the sequence
// number in the content is the next one. Counts what arrived; the first message that is
// missing, out of order or damaged ends the run at once.
struct Check
{
    int chars = 0;
    quint32 expected = 0;
    qint64 errors = 0;

    void wrong(bool readable, quint32 seq)
    {
        ++errors;
        if (!readable)
            fail("message " + QByteArray::number(expected) + " is damaged");
        fail("message " + QByteArray::number(expected) + " expected, " + QByteArray::number(seq) + " arrived");
    }

    void take(const QString &type, const QString &content)
    {
        quint32 seq = 0;
        bool ok = type == benchType() && content.size() == chars;
        for (int i = 0; ok && i < 8; ++i) {
            quint32 v = 0;
            ok = hexDigit(content.at(i).unicode(), v);
            seq = seq << 4 | v;
        }
        if (!ok || seq != expected)
            wrong(ok, seq);
        ++expected;
    }
    // the raw contender reads the same digits straight from the UTF-16LE frame body
    void takeRaw(const char *body, qint64 length)
    {
        quint32 seq = 0;
        bool ok = length == frameBytes(chars) - 4;
        for (int i = 0; ok && i < 8; ++i) {
            const char *c = body + kContentOffset - 4 + 2 * i;
            quint32 v = 0;
            ok = c[1] == 0 && hexDigit(uchar(c[0]), v);
            seq = seq << 4 | v;
        }
        if (!ok || seq != expected)
            wrong(ok, seq);
        ++expected;
    }
};

enum class Kind { Throughput, Threaded, RoundTrip, Stall };

struct ChildArgs
{
    QString contender;
    Kind kind = Kind::Throughput;
    int chars = 16;
    qint64 count = 0;
    qint64 warm = 0;
    int stallMs = 0;
    QString name;
};

// blocks until the driver writes line (or closes stdin); the event loop waits with it,
// which is harmless: a child only waits here once it has nothing left to do
void waitFor(const char *line)
{
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        if (std::strncmp(buffer, line, std::strlen(line)) == 0)
            return;
    }
}

// for a receiver on an event loop: quits it once the driver writes "stop" (or closes
// stdin), so that the loop keeps running until then and writes out the last answers
void quitOnStop(QObject *owner)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [notifier] {
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0 || std::memchr(buffer, 's', size_t(n))) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

QByteArray kv(const char *key, double value)
{
    return QByteArray(" ") + key + '=' + QByteArray::number(value, 'g', 12);
}

// what a receiver reports once the last message is in
struct RecvStats
{
    double cpu0 = 0, rss0 = 0;
    long faults0 = 0;
    void start()
    {
        cpu0 = cpuUs();
        faults0 = minorFaults();
        rss0 = statusKiB("VmRSS:");
    }
    void report(const Check &check)
    {
        const qint64 t1 = nowNs();
        say("result" + kv("t1", double(t1)) + kv("cpu", cpuUs() - cpu0)
            + kv("faults", double(minorFaults() - faults0)) + kv("hwm", statusKiB("VmHWM:"))
            + kv("rss0", rss0) + kv("rss1", statusKiB("VmRSS:")) + kv("got", double(check.expected))
            + kv("errors", double(check.errors)));
    }
};

struct SendStats
{
    double cpu0 = 0, rss0 = 0;
    qint64 t0 = 0;
    void start()
    {
        rss0 = statusKiB("VmRSS:");
        cpu0 = cpuUs();
        t0 = nowNs();
    }
    QByteArray line() const
    {
        return "result" + kv("t0", double(t0)) + kv("cpu", cpuUs() - cpu0) + kv("hwm", statusKiB("VmHWM:"))
            + kv("rss0", rss0) + kv("rss1", statusKiB("VmRSS:"));
    }
};

// round-trip latencies in ns -> the result line's p50 and p99 in µs
QByteArray percentiles(std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns.empty() ? 0.0 : ns[size_t(q * double(ns.size() - 1))] / 1000.0; };
    return kv("p50", at(0.5)) + kv("p99", at(0.99));
}

// after the warm-up the receiver of the stall workload stops reading for a while
void afterWarm(const ChildArgs &a, RecvStats &stats)
{
    say("warm");
    stats.start();
    if (a.kind == Kind::Stall)
        QThread::msleep(ulong(a.stallMs));
}

// --- raw Unix-domain socket -------------------------------------------------------------

QByteArray rawPath(const QString &name)
{
    return QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".raw"));
}

bool writeFull(int fd, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, size_t(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

void setTimeouts(int fd)
{
    timeval tv{kIoTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_un rawAddress(const QByteArray &path)
{
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
    return addr;
}

// the frame of message seq, patched in place: the floor does no work per message
void patchSeq(QByteArray &frame, quint32 seq)
{
    char *d = frame.data() + kContentOffset;
    for (int i = 7; i >= 0; --i, seq >>= 4)
        d[2 * i] = kHex[seq & 15];
}

// Reads frames through a buffer: one read() takes as many frames as the kernel holds.
class RawReader
{
public:
    RawReader(int fd, qint64 frameSize)
        : m_fd(fd)
        , m_buffer(size_t(std::max<qint64>(kRawBuffer, 2 * frameSize)))
    {
    }
    // the next frame, length word included; null on error or end
    const char *next(qint64 &length)
    {
        if (!fill(4))
            return nullptr;
        length = 4 + qint64(qFromBigEndian<qint32>(m_buffer.data() + m_begin));
        if (length < 4 || length > qint64(m_buffer.size()) || !fill(length))
            return nullptr;
        const char *frame = m_buffer.data() + m_begin;
        m_begin += size_t(length);
        return frame;
    }

private:
    bool fill(qint64 wanted)
    {
        if (qint64(m_end - m_begin) >= wanted)
            return true;
        if (m_begin + size_t(wanted) > m_buffer.size()) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        while (qint64(m_end - m_begin) < wanted) {
            const ssize_t n = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_end += size_t(n);
        }
        return true;
    }

    static constexpr qint64 kRawBuffer = 256 * 1024;
    int m_fd;
    std::vector<char> m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
};

// Coalesces small frames into one write() of up to 64 KiB; larger frames go alone.
class RawWriter
{
public:
    explicit RawWriter(int fd)
        : m_fd(fd)
    {
        m_buffer.reserve(kBatch);
    }
    bool write(const QByteArray &frame)
    {
        if (frame.size() >= kBatch)
            return flush() && writeFull(m_fd, frame.constData(), frame.size());
        if (m_buffer.size() + size_t(frame.size()) > kBatch && !flush())
            return false;
        m_buffer.insert(m_buffer.end(), frame.constData(), frame.constData() + frame.size());
        return true;
    }
    bool flush()
    {
        const bool ok = writeFull(m_fd, m_buffer.data(), qint64(m_buffer.size()));
        m_buffer.clear();
        return ok;
    }

private:
    static constexpr int kBatch = 64 * 1024;
    int m_fd;
    std::vector<char> m_buffer;
};

int rawRecv(const ChildArgs &a)
{
    const QByteArray path = rawPath(a.name);
    ::unlink(path.constData());
    const int ls = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = rawAddress(path);
    if (::bind(ls, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0)
        fail("raw: cannot listen");
    say("ready");
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) != 1)
        fail("raw: no sender");
    const int fd = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    ::unlink(path.constData());
    setTimeouts(fd);
    Check check;
    check.chars = a.chars;
    RecvStats stats;
    RawReader reader(fd, frameBytes(a.chars));
    for (qint64 i = 0; i < a.warm + a.count; ++i) {
        qint64 length = 0;
        const char *frame = reader.next(length);
        if (!frame)
            fail("raw: read");
        check.takeRaw(frame + 4, length - 4);
        if (a.kind == Kind::RoundTrip && !writeFull(fd, frame, length))
            fail("raw: write");
        if (i + 1 == a.warm)
            afterWarm(a, stats);
    }
    stats.report(check);
    waitFor("stop");
    ::close(fd);
    return 0;
}

int rawSend(const ChildArgs &a)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = rawAddress(rawPath(a.name));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        fail("raw: cannot connect");
    setTimeouts(fd);
    QByteArray frame = qtFrame(benchType(), counterId(0), makeContent(QString(a.chars, QLatin1Char('x')), 0));
    quint32 seq = 0;
    if (a.kind == Kind::RoundTrip) {
        RawReader reader(fd, frame.size());
        std::vector<qint64> latencies;
        latencies.reserve(size_t(a.count));
        SendStats stats;
        for (qint64 i = 0; i < a.warm + a.count; ++i) {
            if (i == a.warm)
                stats.start();
            patchSeq(frame, seq++);
            const qint64 t = nowNs();
            qint64 length = 0;
            const char *answer = nullptr;
            if (!writeFull(fd, frame.constData(), frame.size()) || !(answer = reader.next(length)))
                fail("raw: round trip");
            if (i >= a.warm)
                latencies.push_back(nowNs() - t);
            if (length != frame.size() || std::memcmp(answer, frame.constData(), size_t(length)) != 0)
                fail("raw: wrong answer");
        }
        say(stats.line() + percentiles(latencies));
        waitFor("stop");
        ::close(fd);
        return 0;
    }
    RawWriter writer(fd);
    for (qint64 i = 0; i < a.warm; ++i) {
        patchSeq(frame, seq++);
        if (!writer.write(frame))
            fail("raw: write");
    }
    if (!writer.flush())
        fail("raw: write");
    waitFor("go");
    SendStats stats;
    stats.start();
    for (qint64 i = 0; i < a.count; ++i) {
        patchSeq(frame, seq++);
        if (!writer.write(frame))
            fail("raw: write");
    }
    if (!writer.flush())
        fail("raw: write");
    waitFor("stop");
    say(stats.line());
    ::close(fd);
    return 0;
}

// --- hand-written QLocalServer / QLocalSocket --------------------------------------------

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
        if (!socket.waitForBytesWritten(kIoTimeoutMs))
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
                if (a.kind == Kind::RoundTrip)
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
    if (!socket.waitForConnected(kIoTimeoutMs))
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
            timer.start(kIoTimeoutMs);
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

// --- ZeroMQ ipc:// -------------------------------------------------------------------------

#ifdef ORVIPC_BENCH_ZMQ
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
    const int timeout = kIoTimeoutMs;
    const int linger = 0;
    zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    return s;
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
        const int n = zmq_msg_recv(&msg, s, 0);
        if (n < 4)
            fail("zmq: receive");
        const QByteArray body = QByteArray::fromRawData(static_cast<const char *>(zmq_msg_data(&msg)) + 4, n - 4);
        QString type, content;
        QByteArray id;
        if (!qtDecode(body, type, id, content))
            ++check.errors;
        check.take(type, content);
        if (a.kind == Kind::RoundTrip) {
            const QByteArray answer = qtFrame(type, id, content);
            if (zmq_send(s, answer.constData(), size_t(answer.size()), 0) < 0)
                fail("zmq: send");
        }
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
    const QString pattern(a.chars, QLatin1Char('x'));
    quint32 seq = 0;
    quint64 ids = 0;
    auto sendOne = [&](const QByteArray &id, const QString &content) {
        const QByteArray f = qtFrame(benchType(), id, content);
        if (zmq_send(s, f.constData(), size_t(f.size()), 0) < 0)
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
            const QByteArray id = counterId(++ids);
            const QString content = makeContent(pattern, seq++);
            sendOne(id, content);
            const int n = zmq_msg_recv(&msg, s, 0);
            if (n < 4)
                fail("zmq: no answer");
            QString type, answer;
            QByteArray answerId;
            qtDecode(QByteArray::fromRawData(static_cast<const char *>(zmq_msg_data(&msg)) + 4, n - 4), type,
                     answerId, answer);
            if (i >= a.warm)
                latencies.push_back(nowNs() - t);
            if (answerId != id || answer != content)
                fail("zmq: wrong answer");
        }
        zmq_msg_close(&msg);
        say(stats.line() + percentiles(latencies));
        waitFor("stop");
    } else {
        for (qint64 i = 0; i < a.warm; ++i)
            sendOne(counterId(++ids), makeContent(pattern, seq++));
        waitFor("go");
        SendStats stats;
        stats.start();
        auto burst = [&] {
            for (qint64 i = 0; i < a.count; ++i)
                sendOne(counterId(++ids), makeContent(pattern, seq++));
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
#endif

// --- OrvIPC ---------------------------------------------------------------------------------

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
        if (a.kind == Kind::RoundTrip)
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
            const QString answer = client.post(OrvIPCData(benchType(), content), kIoTimeoutMs);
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

    // flow control: at a high-water mark of about one window of frames, stop sending
    // until the count is below it again. The client's bytesWritten() tells when some of
    // it has gone (queueDrained() alone would let the socket run dry before each refill,
    // where the hand-written sender keeps its window full)
    const qint64 highWater = a.kind == Kind::Stall ? std::numeric_limits<qint64>::max()
                                                    : std::max<qint64>(1, kWindowBytes / frameBytes(a.chars));
    for (qint64 i = 0; i < a.warm; ++i)
        client.send(OrvIPCData(benchType(), makeContent(pattern, seq++)));
    if (!client.waitForBytesWritten(kIoTimeoutMs))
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
                    stalled = !drained.wait_for(lock, std::chrono::milliseconds(kIoTimeoutMs),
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
                guard.start(kIoTimeoutMs);
                const int rc = drainLoop.exec();
                guard.stop();
                if (rc != 0)
                    fail("orvipc: write");
            }
        }
    }
    if (!client.waitForBytesWritten(kIoTimeoutMs))
        fail("orvipc: write");
    waitFor("stop");
    say(stats.line());
    client.disconnectFromServer();
    return 0;
}

int runChild(const QString &role, const ChildArgs &a)
{
    const bool recv = role == QLatin1String("recv");
    if (a.contender == QLatin1String("raw"))
        return recv ? rawRecv(a) : rawSend(a);
    if (a.contender == QLatin1String("qt"))
        return recv ? qtRecv(a) : qtSend(a);
#ifdef ORVIPC_BENCH_ZMQ
    if (a.contender == QLatin1String("zmq"))
        return recv ? zmqRecv(a) : zmqSend(a);
#endif
    if (a.contender == QLatin1String("orvipc"))
        return recv ? orvRecv(a) : orvSend(a);
    fail("unknown contender");
}

// --- the driver -----------------------------------------------------------------------------

struct Workload
{
    QString key;
    QString label;
    Kind kind;
    int chars;
    qint64 count;
    qint64 warm;
};

const char *kindName(Kind k)
{
    switch (k) {
    case Kind::Throughput: return "tp";
    case Kind::Threaded: return "mt";
    case Kind::RoundTrip: return "rt";
    case Kind::Stall: return "stall";
    }
    return "";
}

struct Contender
{
    QString key;
    QString label;
};

using Fields = QMap<QByteArray, double>;

Fields parseResult(const QByteArray &line)
{
    Fields f;
    const QList<QByteArray> parts = line.trimmed().split(' ');
    for (const QByteArray &p : parts) {
        const int eq = p.indexOf('=');
        if (eq > 0)
            f.insert(p.left(eq), p.mid(eq + 1).toDouble());
    }
    return f;
}

class Child
{
public:
    QProcess process;
    QByteArray failure;

    bool start(const QStringList &args)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), args);
        return process.waitForStarted(kIoTimeoutMs);
    }
    // the next line that starts with prefix; false on "fail ...", exit or time-out
    bool line(const char *prefix, QByteArray &out, int msecs)
    {
        QDeadlineTimer deadline(msecs);
        for (;;) {
            while (process.canReadLine()) {
                const QByteArray l = process.readLine().trimmed();
                if (l.startsWith(prefix)) {
                    out = l;
                    return true;
                }
                if (l.startsWith("fail")) {
                    failure = l;
                    return false;
                }
            }
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning) {
                failure = "no '" + QByteArray(prefix) + "' line (time-out or exit)";
                return false;
            }
            process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
    }
    void tell(const char *word)
    {
        process.write(word);
        process.write("\n");
        process.waitForBytesWritten(kIoTimeoutMs);
    }
    bool finish()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(kIoTimeoutMs)) {
            process.kill();
            process.waitForFinished(kIoTimeoutMs);
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
};

// figure key -> value, for one run; empty on failure
Fields runOnce(const Contender &c, const Workload &w, int stallMs, QString &error, int runTimeoutMs)
{
    const QString name = QStringLiteral("orvipc-bench-%1-%2").arg(QCoreApplication::applicationPid())
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QStringList common = {QStringLiteral("--contender"), c.key,
                                QStringLiteral("--kind"), QLatin1String(kindName(w.kind)),
                                QStringLiteral("--chars"), QString::number(w.chars),
                                QStringLiteral("--count"), QString::number(w.count),
                                QStringLiteral("--warm"), QString::number(w.warm),
                                QStringLiteral("--stall-ms"), QString::number(stallMs),
                                QStringLiteral("--name"), name,
                                QStringLiteral("--io-ms"), QString::number(kIoTimeoutMs)};
    Child recv, send;
    QByteArray l, recvLine, sendLine;
    auto failed = [&](const QByteArray &what) {
        error = QStringLiteral("%1 / %2: %3").arg(c.label, w.label, QString::fromLatin1(what));
        recv.process.kill();
        send.process.kill();
        recv.process.waitForFinished(kIoTimeoutMs);
        send.process.waitForFinished(kIoTimeoutMs);
        return Fields();
    };
    if (!recv.start(QStringList{QStringLiteral("--child"), QStringLiteral("recv")} + common))
        return failed("receiver did not start");
    if (!recv.line("ready", l, kIoTimeoutMs))
        return failed("receiver: " + recv.failure);
    if (!send.start(QStringList{QStringLiteral("--child"), QStringLiteral("send")} + common))
        return failed("sender did not start");
    if (w.kind == Kind::RoundTrip) {
        if (!send.line("result", sendLine, runTimeoutMs))
            return failed("sender: " + send.failure);
        if (!recv.line("result", recvLine, kIoTimeoutMs))
            return failed("receiver: " + recv.failure);
        send.tell("stop");
    } else {
        if (!recv.line("warm", l, kIoTimeoutMs))
            return failed("receiver: " + recv.failure);
        send.tell("go");
        if (!recv.line("result", recvLine, runTimeoutMs))
            return failed("receiver: " + recv.failure);
        send.tell("stop");
        if (!send.line("result", sendLine, kIoTimeoutMs))
            return failed("sender: " + send.failure);
    }
    recv.tell("stop");
    if (!send.finish() || !recv.finish())
        return failed("a process did not end cleanly");

    const Fields r = parseResult(recvLine);
    const Fields s = parseResult(sendLine);
    if (r.value("errors") != 0 || qint64(r.value("got")) != w.warm + w.count)
        return failed(QByteArray("receiver counted ") + QByteArray::number(r.value("got")) + " messages, "
                      + QByteArray::number(r.value("errors")) + " missing, out of order or damaged");
    Fields out;
    const double n = double(w.count);
    const double cpu = (s.value("cpu") + r.value("cpu")) / n;
    const double mib = 1024.0;
    switch (w.kind) {
    case Kind::Throughput:
    case Kind::Threaded: {
        const double seconds = (r.value("t1") - s.value("t0")) / 1e9;
        out.insert("msgs", n / seconds);
        out.insert("mbs", n * w.chars * 2 / seconds / 1e6);
        out.insert("cpu", cpu);
        out.insert("hwm", (s.value("hwm") + r.value("hwm")) / mib);
        out.insert("faults", r.value("faults") / n);
        out.insert("growS", (s.value("rss1") - s.value("rss0")) / mib);
        out.insert("growR", (r.value("rss1") - r.value("rss0")) / mib);
        break;
    }
    case Kind::RoundTrip:
        out.insert("p50", s.value("p50"));
        out.insert("p99", s.value("p99"));
        out.insert("cpu", cpu);
        break;
    case Kind::Stall:
        out.insert("hwmS", s.value("hwm") / mib);
        break;
    }
    return out;
}

struct Figure
{
    QString workload;   // Workload::key
    QByteArray field;
    QString label;
    bool ratios = true;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0)
        return NAN;
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString number(double v)
{
    if (std::isnan(v))
        return QStringLiteral("n/a");
    const double a = std::fabs(v);
    if (a >= 1000)
        return QString::number(v, 'f', 0);
    if (a >= 100)
        return QString::number(v, 'f', 1);
    if (a >= 1)
        return QString::number(v, 'f', 2);
    return QString::number(v, 'g', 2);
}

const char kMethod[] = R"(## How it is measured

Every figure comes from two fresh processes (`orvipc_bench` starts itself as the
receiver and as the sender), so peak RSS (`VmHWM`) is that of the run alone. The
contenders run interleaved (raw, hand-written, ZeroMQ, OrvIPC, raw, …) for every
workload and repetition; each figure is the median over the repetitions, and the ratios
are taken per repetition against the raw socket and the hand-written code of the same
repetition (median, then min–max over the repetitions). A ratio is the contender's figure
divided by the reference's: above 1 is better for messages/s and MB/s, worse for CPU,
memory and latency.

- **Same bytes.** Every contender moves OrvIPC's frames: the big-endian length word, the
  frame key, the payload with type "bench", a 38-byte id and the content. The content is
  N characters whose first eight are the message's sequence number in hex; the receiver
  checks the type, the length and that every number is the next one, and counts what
  arrived. A missing, repeated, reordered or damaged message fails the run.
- **Contenders.** *raw*: a prebuilt frame with the number patched in, small frames
  coalesced into blocking `write`s of up to 64 KiB (as Qt's write buffer and OrvIPC's
  sender batch them too), blocking `read`s into a 256 KiB buffer from which the frames
  are taken; no Qt on the path: the floor.
  *hand-written*: `QLocalServer`/`QLocalSocket` on the event-loop thread, ids from a
  counter (written into 38 bytes so the frames have OrvIPC's size), frames built with
  `QDataStream`, the reader takes the length word and then the whole body with one
  `read`; the round trip waits in a nested `QEventLoop` with a timer, as `post` does.
  *ZeroMQ*: `ipc://`, PUSH/PULL and REQ/REP, one zmq message per frame, frames built
  and decoded with the same `QDataStream` code as the hand-written contender.
  *OrvIPC*: the receiver is an `OrvIPCLocalServer`, the sender an `OrvIPCLocalClient`
  that makes a new `OrvIPCData` for every message; the round trip is
  `post(data, msecs)` against a server that sends each message back (same id).
- **Flow control.** A sender that may queue without bound would measure memory, not
  speed, so each does what a careful user does and keeps about 1 MiB in flight: the
  hand-written sender calls `waitForBytesWritten` while `bytesToWrite()` is above 1 MiB;
  the OrvIPC sender stops once the client's `queuedMessages()` reaches 1 MiB of frames
  and goes on as soon as it is below that again (the client's `bytesWritten()`, or
  `queueDrained()`: the README's pattern), so both keep their window full; ZeroMQ gets a high-water mark
  of 1 MiB of frames (at most its default of 1000 messages); the raw socket blocks in
  `write`.
- **Second thread.** The messages are made and sent on a second thread of the sender
  while its main thread runs the event loop. OrvIPC: `send` from that thread (it is
  thread-safe); at the same high-water mark that thread waits for `queueDrained()`.
  Hand-written: the thread builds each frame and hands it to the socket's thread with a
  queued call that writes it, and every 1 MiB waits there (blocking queued call) until
  the socket has written everything. ZeroMQ: the socket is handed to the thread (zmq
  sockets may change threads across a full barrier) and used there. Raw: n/a.
- **Clock and CPU.** The sender starts `CLOCK_MONOTONIC` (one clock for both processes)
  after a warm-up that the receiver has fully received, and the receiver stops it when
  the last message is in. CPU is user plus system time from `getrusage` of both
  processes over the measured part, per message (or per round trip). Minor page faults
  are the receiver's, per message.
- **Round trip.** p50 and p99 over the measured round trips, taken by the sender.
- **Receiver stalls.** After the warm-up the receiver stops reading for a few seconds
  while the sender sends 1 KiB-character messages without any flow control (ZeroMQ keeps
  its default high-water mark, the raw socket blocks): the sender's peak RSS.
- **Burst.** RSS growth is VmRSS when the sender's last 16-character message was out
  (sender) or in (receiver) minus VmRSS after the warm-up.
- **Message content size.** MB/s counts the content as UTF-16 (2 bytes per character),
  10^6 bytes per MB; RSS is in MiB.
)";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("OrvIPC against a raw socket, hand-written QLocalSocket code "
                                                    "and ZeroMQ, two processes each."));
    parser.addHelpOption();
    const QCommandLineOption repsOpt(QStringLiteral("reps"), QStringLiteral("repetitions (default 5)"),
                                     QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption scaleOpt(QStringLiteral("scale"),
                                      QStringLiteral("multiplies every message count (default 1)"),
                                      QStringLiteral("f"), QStringLiteral("1"));
    const QCommandLineOption stallOpt(QStringLiteral("stall-seconds"),
                                      QStringLiteral("how long the stalled receiver stops reading (default 3)"),
                                      QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption quickOpt(QStringLiteral("quick"),
                                      QStringLiteral("tiny counts, one repetition: proves every contender works"));
    const QCommandLineOption contendersOpt(QStringLiteral("contenders"),
                                           QStringLiteral("comma-separated subset of raw,qt,zmq,orvipc"),
                                           QStringLiteral("list"));
    const QCommandLineOption workloadsOpt(QStringLiteral("workloads"),
                                          QStringLiteral("comma-separated subset of t16,t1k,t64k,t1m,m16,m1k,rt16,stall"),
                                          QStringLiteral("list"));
    const QCommandLineOption docOpt(QStringLiteral("write-doc"), QStringLiteral("also write the results there"),
                                    QStringLiteral("file"));
    // the roles of the two child processes
    const QCommandLineOption childOpt(QStringLiteral("child"), QStringLiteral("internal"), QStringLiteral("role"));
    const QCommandLineOption contenderOpt(QStringLiteral("contender"), QStringLiteral("internal"), QStringLiteral("c"));
    const QCommandLineOption kindOpt(QStringLiteral("kind"), QStringLiteral("internal"), QStringLiteral("k"));
    const QCommandLineOption charsOpt(QStringLiteral("chars"), QStringLiteral("internal"), QStringLiteral("n"));
    const QCommandLineOption countOpt(QStringLiteral("count"), QStringLiteral("internal"), QStringLiteral("n"));
    const QCommandLineOption warmOpt(QStringLiteral("warm"), QStringLiteral("internal"), QStringLiteral("n"));
    const QCommandLineOption stallMsOpt(QStringLiteral("stall-ms"), QStringLiteral("internal"), QStringLiteral("ms"));
    const QCommandLineOption nameOpt(QStringLiteral("name"), QStringLiteral("internal"), QStringLiteral("name"));
    const QCommandLineOption ioOpt(QStringLiteral("io-ms"), QStringLiteral("internal"), QStringLiteral("ms"));
    for (const QCommandLineOption *o : {&childOpt, &contenderOpt, &kindOpt, &charsOpt, &countOpt, &warmOpt,
                                        &stallMsOpt, &nameOpt, &ioOpt}) {
        QCommandLineOption hidden = *o;
#if QT_VERSION >= QT_VERSION_CHECK(5, 8, 0)
        hidden.setFlags(QCommandLineOption::HiddenFromHelp);
#endif
        parser.addOption(hidden);
    }
    parser.addOptions({repsOpt, scaleOpt, stallOpt, quickOpt, contendersOpt, workloadsOpt, docOpt});
    parser.process(app);

    if (parser.isSet(childOpt)) {
        ChildArgs a;
        a.contender = parser.value(contenderOpt);
        const QString k = parser.value(kindOpt);
        a.kind = k == QLatin1String("mt")      ? Kind::Threaded
                 : k == QLatin1String("rt")    ? Kind::RoundTrip
                 : k == QLatin1String("stall") ? Kind::Stall
                                               : Kind::Throughput;
        a.chars = parser.value(charsOpt).toInt();
        a.count = parser.value(countOpt).toLongLong();
        a.warm = parser.value(warmOpt).toLongLong();
        a.stallMs = parser.value(stallMsOpt).toInt();
        a.name = parser.value(nameOpt);
        kIoTimeoutMs = std::max(1000, parser.value(ioOpt).toInt());
        if (a.chars < 8 || a.count < 1 || a.warm < 1 || a.name.isEmpty())
            fail("bad child arguments");
        return runChild(parser.value(childOpt), a);
    }

    const bool quick = parser.isSet(quickOpt);
    const int reps = quick ? 1 : std::max(1, parser.value(repsOpt).toInt());
    const double scale = quick ? 0.002 : std::max(1e-6, parser.value(scaleOpt).toDouble());
    const int stallMs = quick ? 200 : int(parser.value(stallOpt).toDouble() * 1000);
    auto count = [&](qint64 full, qint64 least) { return std::max<qint64>(least, qint64(double(full) * scale)); };
    const QList<Workload> allWorkloads = {
        {QStringLiteral("t16"), QStringLiteral("one-way, 16 ch"), Kind::Throughput, 16, count(1000000, 200), 1000},
        {QStringLiteral("t1k"), QStringLiteral("one-way, 1 Ki ch"), Kind::Throughput, 1024, count(100000, 100), 500},
        {QStringLiteral("t64k"), QStringLiteral("one-way, 64 Ki ch"), Kind::Throughput, 65536, count(5000, 10), 20},
        {QStringLiteral("t1m"), QStringLiteral("one-way, 1 Mi ch"), Kind::Throughput, 1048576, count(300, 3), 3},
        {QStringLiteral("m16"), QStringLiteral("second thread, 16 ch"), Kind::Threaded, 16, count(200000, 200), 1000},
        {QStringLiteral("m1k"), QStringLiteral("second thread, 1 Ki ch"), Kind::Threaded, 1024, count(100000, 100), 500},
        {QStringLiteral("rt16"), QStringLiteral("round trip, 16 ch"), Kind::RoundTrip, 16, count(20000, 50), 200},
        {QStringLiteral("stall"), QStringLiteral("receiver stalls, 1 Ki ch"), Kind::Stall, 1024, count(20000, 100), 100},
    };
    QList<Contender> allContenders = {{QStringLiteral("raw"), QStringLiteral("raw socket")},
                                      {QStringLiteral("qt"), QStringLiteral("hand-written Qt")}};
#ifdef ORVIPC_BENCH_ZMQ
    allContenders.append({QStringLiteral("zmq"), QStringLiteral("ZeroMQ")});
#else
    std::printf("note: built without libzmq (pkg-config libzmq not found): the ZeroMQ contender is skipped\n");
#endif
    allContenders.append({QStringLiteral("orvipc"), QStringLiteral("OrvIPC")});

    auto pick = [](const QString &list, const QString &key) {
        return list.isEmpty() || list.split(QLatin1Char(',')).contains(key);
    };
    QList<Workload> workloads;
    for (const Workload &w : allWorkloads)
        if (pick(parser.value(workloadsOpt), w.key))
            workloads.append(w);
    QList<Contender> contenders;
    for (const Contender &c : allContenders)
        if (pick(parser.value(contendersOpt), c.key))
            contenders.append(c);

    // results[workload][contender][field] = one value per repetition (NaN when not run)
    QMap<QString, QMap<QString, QMap<QByteArray, std::vector<double>>>> results;
    QStringList errors;
    if (quick)
        kIoTimeoutMs = 5000;
    const int runTimeoutMs = quick ? 15000 : 600000;
    for (int rep = 0; rep < reps; ++rep) {
        for (const Workload &w : workloads) {
            for (const Contender &c : contenders) {
                if (w.kind == Kind::Threaded && c.key == QLatin1String("raw"))
                    continue;
                std::fprintf(stderr, "rep %d/%d  %-24s %-16s\r", rep + 1, reps, qPrintable(w.label),
                             qPrintable(c.label));
                QString error;
                const Fields f = runOnce(c, w, stallMs, error, runTimeoutMs);
                if (f.isEmpty()) {
                    errors.append(error);
                    std::fprintf(stderr, "\nFAILED: %s\n", qPrintable(error));
                }
                for (auto it = f.begin(); it != f.end(); ++it)
                    results[w.key][c.key][it.key()].resize(size_t(reps), NAN);
                for (auto it = f.begin(); it != f.end(); ++it)
                    results[w.key][c.key][it.key()][size_t(rep)] = it.value();
            }
        }
    }
    std::fprintf(stderr, "\n");

    const QList<Figure> figures = {
        {QStringLiteral("t16"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("t16"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("t16"), "hwm", QStringLiteral("peak RSS MiB, both"), true},
        {QStringLiteral("t16"), "faults", QStringLiteral("minor faults per message, receiver"), true},
        {QStringLiteral("t16"), "growS", QStringLiteral("RSS growth MiB after the burst, sender"), false},
        {QStringLiteral("t16"), "growR", QStringLiteral("RSS growth MiB after the burst, receiver"), false},
        {QStringLiteral("t1k"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("t1k"), "mbs", QStringLiteral("MB/s of content"), true},
        {QStringLiteral("t1k"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("t1k"), "hwm", QStringLiteral("peak RSS MiB, both"), true},
        {QStringLiteral("t1k"), "faults", QStringLiteral("minor faults per message, receiver"), true},
        {QStringLiteral("t64k"), "mbs", QStringLiteral("MB/s of content"), true},
        {QStringLiteral("t64k"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("t64k"), "hwm", QStringLiteral("peak RSS MiB, both"), true},
        {QStringLiteral("t64k"), "faults", QStringLiteral("minor faults per message, receiver"), true},
        {QStringLiteral("t1m"), "mbs", QStringLiteral("MB/s of content"), true},
        {QStringLiteral("t1m"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("t1m"), "hwm", QStringLiteral("peak RSS MiB, both"), true},
        {QStringLiteral("t1m"), "faults", QStringLiteral("minor faults per message, receiver"), true},
        {QStringLiteral("m16"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("m16"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("m1k"), "msgs", QStringLiteral("messages/s"), true},
        {QStringLiteral("m1k"), "mbs", QStringLiteral("MB/s of content"), true},
        {QStringLiteral("m1k"), "cpu", QStringLiteral("CPU µs per message, both"), true},
        {QStringLiteral("rt16"), "p50", QStringLiteral("p50 µs"), true},
        {QStringLiteral("rt16"), "p99", QStringLiteral("p99 µs"), true},
        {QStringLiteral("rt16"), "cpu", QStringLiteral("CPU µs per round trip, both"), true},
        {QStringLiteral("stall"), "hwmS", QStringLiteral("peak RSS MiB, sender"), true},
    };

    auto ratioCell = [&](const std::vector<double> &v, const std::vector<double> &ref) {
        std::vector<double> r;
        for (size_t i = 0; i < v.size() && i < ref.size(); ++i)
            if (!std::isnan(v[i]) && !std::isnan(ref[i]) && ref[i] > 0)
                r.push_back(v[i] / ref[i]);
        if (r.empty())
            return QStringLiteral("n/a");
        return QStringLiteral("%1 (%2–%3)").arg(number(median(r)), number(*std::min_element(r.begin(), r.end())),
                                               number(*std::max_element(r.begin(), r.end())));
    };
    QString table;
    table += QStringLiteral("| workload | figure | contender | median | min–max | ÷ raw socket | ÷ hand-written Qt |\n");
    table += QStringLiteral("|---|---|---|---:|---:|---:|---:|\n");
    for (const Figure &fig : figures) {
        const auto wit = std::find_if(workloads.begin(), workloads.end(),
                                      [&](const Workload &w) { return w.key == fig.workload; });
        if (wit == workloads.end())
            continue;
        const auto &byContender = results.value(fig.workload);
        const std::vector<double> raw = byContender.value(QStringLiteral("raw")).value(fig.field);
        const std::vector<double> hand = byContender.value(QStringLiteral("qt")).value(fig.field);
        for (const Contender &c : contenders) {
            if (!byContender.contains(c.key))
                continue;
            std::vector<double> v;
            for (double x : byContender.value(c.key).value(fig.field))
                if (!std::isnan(x))
                    v.push_back(x);
            if (v.empty())
                continue;
            const std::vector<double> all = byContender.value(c.key).value(fig.field);
            const bool isOrv = c.key == QLatin1String("orvipc");
            const QString name = isOrv ? QStringLiteral("**OrvIPC**") : c.label;
            table += QStringLiteral("| %1 | %2 | %3 | %4 | %5–%6 | %7 | %8 |\n")
                         .arg(wit->label, fig.label, name, number(median(v)),
                              number(*std::min_element(v.begin(), v.end())),
                              number(*std::max_element(v.begin(), v.end())),
                              fig.ratios && c.key != QLatin1String("raw") ? ratioCell(all, raw) : QStringLiteral("—"),
                              fig.ratios && c.key != QLatin1String("qt") ? ratioCell(all, hand) : QStringLiteral("—"));
        }
    }
    std::printf("%s", table.toUtf8().constData());

    if (parser.isSet(docOpt)) {
        QString cpu;
        QFile info(QStringLiteral("/proc/cpuinfo"));
        if (info.open(QIODevice::ReadOnly)) {
            for (const QByteArray &l : info.readAll().split('\n'))
                if (l.startsWith("model name")) {
                    cpu = QString::fromUtf8(l.mid(l.indexOf(':') + 1).trimmed());
                    break;
                }
        }
        const QStringList shown = QCoreApplication::arguments();   // as typed, argv[0] included
        QString counts;
        for (const Workload &w : workloads)
            counts += QStringLiteral("%1: %2 messages after %3 of warm-up; ").arg(w.label).arg(w.count).arg(w.warm);
        counts.chop(2);
        QString doc;
        doc += QStringLiteral("# Benchmarks\n\n");
        doc += QStringLiteral("Written by `bench/orvipc_bench`; rerun it to measure your own machine.\n\n");
        doc += QStringLiteral("- machine: %1, %2 logical cores (shared with other work)\n")
                   .arg(cpu.isEmpty() ? QStringLiteral("unknown CPU") : cpu)
                   .arg(QThread::idealThreadCount());
        doc += QStringLiteral("- date: %1\n").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        doc += QStringLiteral("- Qt %1; %2 repetitions, interleaved\n").arg(QLatin1String(qVersion())).arg(reps);
        doc += QStringLiteral("- command: `%1`\n").arg(shown.join(QLatin1Char(' ')));
        doc += QStringLiteral("- counts: %1; the stalled receiver stops for %2 s\n\n").arg(counts).arg(stallMs / 1000.0);
        if (!errors.isEmpty())
            doc += QStringLiteral("Failed runs (left out of the figures): %1\n\n").arg(errors.join(QStringLiteral("; ")));
        doc += table;
        doc += QLatin1Char('\n');
        doc += QString::fromUtf8(kMethod);
        QFile out(parser.value(docOpt));
        QDir().mkpath(QFileInfo(out).absolutePath());
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(doc.toUtf8()) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value(docOpt)));
            return 1;
        }
    }
    if (!errors.isEmpty()) {
        std::printf("\n%lld run(s) failed:\n", qlonglong(errors.size()));
        for (const QString &e : errors)
            std::printf("  %s\n", qPrintable(e));
        return 1;
    }
    return 0;
}
