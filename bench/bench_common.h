// SPDX-License-Identifier: MIT
//
// What every contender of orvipc_bench shares: the workload a child process runs, the
// frame bytes, the receiver's check of every message and the figures a child reports.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QSocketNotifier>
#include <QtCore/QString>
#include <QtCore/QSysInfo>
#include <QtCore/QThread>
#include <QtCore/QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace bench {

// a sender never has more than this many bytes of frames in flight that it could wait
// for: the flow control a careful user adds so that a burst measures speed, not memory
constexpr qint64 kWindowBytes = 1 << 20;
// how long any single wait may take; --quick shortens it so that a fault fails in seconds
inline int ioTimeoutMs = 20000;
constexpr char kHex[] = "0123456789abcdef";

inline QString frameKey() { return QStringLiteral("OrvIPC.Frame.v1"); }
inline QString benchType() { return QStringLiteral("bench"); }

enum class Kind { Throughput, Threaded, RoundTrip, Stall, Request, Pipelined };

// the workloads whose receiver sends every message back
inline bool answered(Kind k)
{
    return k == Kind::RoundTrip || k == Kind::Request || k == Kind::Pipelined;
}

// requests a pipelining sender keeps in flight
constexpr int kPipelineDepth = 64;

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

inline qint64 nowNs()
{
    // CLOCK_MONOTONIC is one clock for all processes: the sender starts it, the
    // receiver stops it
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline rusage usage()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru;
}

inline double cpuUs(const rusage &ru)
{
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// the first number after key in a /proc/self file ("VmHWM:" of status, "syscr:" of io)
inline double procValue(const char *file, const char *key)
{
    FILE *f = std::fopen(file, "r");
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
inline double statusKiB(const char *key) { return procValue("/proc/self/status", key); }
// read- and write-family system calls of the whole process (read, readv, write, writev,
// ...); send, recv, sendmsg, recvmsg, poll and epoll do not count here
inline double readWriteCalls()
{
    return procValue("/proc/self/io", "syscr:") + procValue("/proc/self/io", "syscw:");
}

// the content of message seq: its number in 8 hex digits, then 'x' up to chars
inline void writeSeq(QChar *d, quint32 seq)
{
    for (int i = 7; i >= 0; --i, seq >>= 4)
        d[i] = QLatin1Char(kHex[seq & 15]);
}
inline QString makeContent(const QString &pattern, quint32 seq)
{
    QString content = pattern;
    writeSeq(content.data(), seq);
    return content;
}

inline bool hexDigit(ushort c, quint32 &value)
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
inline void writeCounterId(char *d, quint64 n)
{
    std::memcpy(d, "{00000000-0000-4000-8000-000000000000}", 38);
    for (int i = 36; i >= 25; --i, n >>= 4)
        d[i] = kHex[n & 15];
}
inline QByteArray counterId(quint64 n)
{
    QByteArray id(38, Qt::Uninitialized);
    writeCounterId(id.data(), n);
    return id;
}

// frame bytes of a message of chars characters
inline qint64 frameBytes(qint64 chars) { return 4 + 34 + 4 + 14 + 42 + 4 + 2 * chars; }
// where the content's characters start in a frame
constexpr int kContentOffset = 102;

// the frame as OrvIPC puts it on the wire, built the way one writes it with QDataStream
inline QByteArray qtFrame(const QString &type, const QByteArray &id, const QString &content)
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

// --- the same frame written and read field by field, straight in message memory ---------
// (what a user of a byte-level API writes instead of QDataStream)

inline char *putWord(char *d, quint32 v, bool bigEndian)
{
    if (bigEndian)
        qToBigEndian<quint32>(v, d);
    else
        qToLittleEndian<quint32>(v, d);
    return d + 4;
}

// UTF-16 with its byte length in front; a null string is written as QDataStream does
inline char *putString(char *d, const QString &s, bool bigEndian)
{
    if (s.isNull())
        return putWord(d, 0xFFFFFFFFu, bigEndian);
    d = putWord(d, quint32(s.size()) * 2, bigEndian);
    const bool hostOrder = bigEndian == (QSysInfo::ByteOrder == QSysInfo::BigEndian);
    if (hostOrder) {
        std::memcpy(d, s.utf16(), size_t(s.size()) * 2);
    } else {
        const ushort *u = s.utf16();
        for (int i = 0; i < s.size(); ++i) {
            if (bigEndian)
                qToBigEndian<quint16>(u[i], d + 2 * i);
            else
                qToLittleEndian<quint16>(u[i], d + 2 * i);
        }
    }
    return d + 2 * qint64(s.size());
}

inline char *putBytes(char *d, const char *bytes, int size)
{
    d = putWord(d, quint32(size), false);
    std::memcpy(d, bytes, size_t(size));
    return d + size;
}

// bytes of the frame of a message with these fields
inline qint64 encodedSize(const QString &type, int idSize, const QString &content)
{
    return 4 + 4 + 2 * qint64(frameKey().size()) + 4 + 4 + 2 * qint64(type.size()) + 4 + idSize + 4
        + 2 * qint64(content.size());
}

// writes the whole frame of (type, id, content) at d, which has encodedSize() bytes
inline void encodeFrame(char *d, const QString &type, const char *id, int idSize, const QString &content)
{
    const qint64 total = encodedSize(type, idSize, content);
    const QString key = frameKey();
    d = putWord(d, quint32(total - 4), true);
    d = putString(d, key, true);
    d = putWord(d, quint32(total - 4 - 4 - 2 * key.size() - 4), true);
    d = putString(d, type, false);
    d = putBytes(d, id, idSize);
    putString(d, content, false);
}

// Reads a frame of length bytes (length word included) into owned fields; false when it
// is not a well-formed frame.
class FieldReader
{
public:
    FieldReader(const char *d, qint64 length)
        : m_d(d)
        , m_end(d + length)
    {
    }
    bool word(quint32 &v, bool bigEndian)
    {
        if (m_end - m_d < 4)
            return false;
        v = bigEndian ? qFromBigEndian<quint32>(m_d) : qFromLittleEndian<quint32>(m_d);
        m_d += 4;
        return true;
    }
    bool string(QString &s, bool bigEndian)
    {
        quint32 bytes = 0;
        if (!word(bytes, bigEndian))
            return false;
        if (bytes == 0xFFFFFFFFu) {
            s = QString();
            return true;
        }
        if (bytes % 2 || bytes > quint64(m_end - m_d))
            return false;
        const int n = int(bytes / 2);
        s = QString(n, Qt::Uninitialized);
        if (bigEndian == (QSysInfo::ByteOrder == QSysInfo::BigEndian)) {
            std::memcpy(s.data(), m_d, bytes);
        } else {
            ushort *u = reinterpret_cast<ushort *>(s.data());
            for (int i = 0; i < n; ++i)
                u[i] = bigEndian ? qFromBigEndian<quint16>(m_d + 2 * i) : qFromLittleEndian<quint16>(m_d + 2 * i);
        }
        m_d += bytes;
        return true;
    }
    bool skipString()
    {
        quint32 bytes = 0;
        if (!word(bytes, true))
            return false;
        if (bytes == 0xFFFFFFFFu)
            return true;
        if (bytes > quint64(m_end - m_d))
            return false;
        m_d += bytes;
        return true;
    }
    bool bytes(QByteArray &b)
    {
        quint32 size = 0;
        if (!word(size, false))
            return false;
        if (size == 0xFFFFFFFFu) {
            b = QByteArray();
            return true;
        }
        if (size > quint64(m_end - m_d))
            return false;
        b = QByteArray(m_d, int(size));
        m_d += size;
        return true;
    }
    bool atEnd() const { return m_d == m_end; }

private:
    const char *m_d;
    const char *m_end;
};

inline bool decodeFrame(const char *frame, qint64 length, QString &type, QByteArray &id, QString &content)
{
    FieldReader r(frame, length);
    quint32 body = 0, payload = 0;
    if (!r.word(body, true) || body != quint64(length - 4) || !r.skipString() || !r.word(payload, true))
        return false;
    return r.string(type, false) && r.bytes(id) && r.string(content, false) && r.atEnd();
}

// --- what a child says --------------------------------------------------------------------

inline void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] inline void fail(const QByteArray &why)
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
    // the byte floor reads the same digits straight from the UTF-16LE frame body and
    // builds no message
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

// blocks until the driver writes line (or closes stdin); the event loop waits with it,
// which is harmless: a child only waits here once it has nothing left to do
inline void waitFor(const char *line)
{
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        if (std::strncmp(buffer, line, std::strlen(line)) == 0)
            return;
    }
}

// for a receiver on an event loop: quits it once the driver writes "stop" (or closes
// stdin), so that the loop keeps running until then and writes out the last answers
inline void quitOnStop(QObject *owner)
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

inline QByteArray kv(const char *key, double value)
{
    return QByteArray(" ") + key + '=' + QByteArray::number(value, 'g', 12);
}

// cores this process may run on: 1 for a pinned run
inline int allowedCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// CPU, page faults, context switches and read/write calls over the measured part
struct Counters
{
    double cpu0 = 0, rss0 = 0, calls0 = 0;
    long faults0 = 0, vcsw0 = 0, ivcsw0 = 0;
    void start()
    {
        rss0 = statusKiB("VmRSS:");
        calls0 = readWriteCalls();
        const rusage ru = usage();
        faults0 = ru.ru_minflt;
        vcsw0 = ru.ru_nvcsw;
        ivcsw0 = ru.ru_nivcsw;
        cpu0 = cpuUs(ru);
    }
    QByteArray fields() const
    {
        const rusage ru = usage();
        const double calls = readWriteCalls();
        return kv("cpu", cpuUs(ru) - cpu0) + kv("faults", double(ru.ru_minflt - faults0))
            + kv("vcsw", double(ru.ru_nvcsw - vcsw0)) + kv("ivcsw", double(ru.ru_nivcsw - ivcsw0))
            + kv("rw", calls - calls0) + kv("hwm", statusKiB("VmHWM:")) + kv("rss0", rss0)
            + kv("rss1", statusKiB("VmRSS:")) + kv("ncpu", allowedCores());
    }
};

// what a receiver reports once the last message is in
struct RecvStats
{
    Counters counters;
    void start() { counters.start(); }
    void report(const Check &check)
    {
        const qint64 t1 = nowNs();
        say("result" + kv("t1", double(t1)) + counters.fields() + kv("got", double(check.expected))
            + kv("errors", double(check.errors)));
    }
};

struct SendStats
{
    Counters counters;
    qint64 t0 = 0;
    void start()
    {
        counters.start();
        t0 = nowNs();
    }
    QByteArray line() const { return "result" + kv("t0", double(t0)) + counters.fields(); }
};

// round-trip latencies in ns -> the result line's p50 and p99 in µs
inline QByteArray percentiles(std::vector<qint64> ns)
{
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns.empty() ? 0.0 : double(ns[size_t(q * double(ns.size() - 1))]) / 1000.0; };
    return kv("p50", at(0.5)) + kv("p99", at(0.99));
}

// after the warm-up the receiver of the stall workload stops reading for a while
inline void afterWarm(const ChildArgs &a, RecvStats &stats)
{
    say("warm");
    stats.start();
    if (a.kind == Kind::Stall)
        QThread::msleep(ulong(a.stallMs));
}

// one per contender, each in its own file; recv is the receiving side
int runRaw(bool recv, const ChildArgs &a);
int runQt(bool recv, const ChildArgs &a);
#ifdef ORVIPC_BENCH_ZMQ
int runZmq(bool recv, const ChildArgs &a);
#endif
int runOrvIPC(bool recv, const ChildArgs &a);

} // namespace bench
