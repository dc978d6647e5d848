// SPDX-License-Identifier: MIT
//
// A raw Unix-domain socket in plain C++, two ways:
//   raw       every frame is encoded from its fields on the way out, and every frame that
//             arrives becomes an owned message (QString type, QByteArray id, QString
//             content), as any message API must deliver it: the floor for messages;
//   rawbytes  one prebuilt frame with the number patched in, and a receiver that checks
//             the digits in place and builds nothing: the floor for moving the bytes.
#include "bench_common.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace bench {
namespace {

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
    timeval tv{ioTimeoutMs / 1000, 0};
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

// the prebuilt frame of message seq, patched in place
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

// Coalesces small frames into one write() of up to 64 KiB; a larger frame is written
// from a buffer of its own. put() hands out the room for one frame to fill.
class RawWriter
{
public:
    explicit RawWriter(int fd)
        : m_fd(fd)
    {
        m_buffer.reserve(kBatch);
    }
    template<typename Fill>
    bool put(qint64 size, Fill &&fill)
    {
        if (size >= kBatch) {
            if (!flush())
                return false;
            m_large.resize(size_t(size));
            fill(m_large.data());
            return writeFull(m_fd, m_large.data(), size);
        }
        if (m_buffer.size() + size_t(size) > kBatch && !flush())
            return false;
        const size_t at = m_buffer.size();
        m_buffer.resize(at + size_t(size));
        fill(m_buffer.data() + at);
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
    std::vector<char> m_large;
};

// an owned message, as a message API hands it to its user
struct Message
{
    QString type;
    QByteArray id;
    QString content;
};

// the sender's side of a message: the fields it holds, encoded into frames as they go
struct Outgoing
{
    QString type = benchType();
    char id[38];
    QString content;
    quint64 ids = 0;
    quint32 seq = 0;

    explicit Outgoing(int chars)
        : content(chars, QLatin1Char('x'))
    {
    }
    // the next message: a fresh id and sequence number, written into the fields in place
    qint64 next()
    {
        writeCounterId(id, ++ids);
        writeSeq(content.data(), seq++);
        return encodedSize(type, int(sizeof id), content);
    }
    void encode(char *d) const { encodeFrame(d, type, id, int(sizeof id), content); }
};

int accepted(const ChildArgs &a)
{
    const QByteArray path = rawPath(a.name);
    ::unlink(path.constData());
    const int ls = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = rawAddress(path);
    if (::bind(ls, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0)
        fail("raw: cannot listen");
    say("ready");
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, ioTimeoutMs) != 1)
        fail("raw: no sender");
    const int fd = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    ::unlink(path.constData());
    setTimeouts(fd);
    return fd;
}

int connected(const ChildArgs &a)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = rawAddress(rawPath(a.name));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        fail("raw: cannot connect");
    setTimeouts(fd);
    return fd;
}

int recvSide(const ChildArgs &a, bool bytesOnly)
{
    const int fd = accepted(a);
    Check check;
    check.chars = a.chars;
    RecvStats stats;
    RawReader reader(fd, frameBytes(a.chars));
    std::vector<char> answer;
    for (qint64 i = 0; i < a.warm + a.count; ++i) {
        qint64 length = 0;
        const char *frame = reader.next(length);
        if (!frame)
            fail("raw: read");
        if (bytesOnly) {
            check.takeRaw(frame + 4, length - 4);
            if (a.kind == Kind::RoundTrip && !writeFull(fd, frame, length))
                fail("raw: write");
        } else {
            Message m;
            if (!decodeFrame(frame, length, m.type, m.id, m.content))
                ++check.errors;
            check.take(m.type, m.content);
            if (a.kind == Kind::RoundTrip) {
                // the answer is the message sent back, encoded again from its fields
                answer.resize(size_t(encodedSize(m.type, m.id.size(), m.content)));
                encodeFrame(answer.data(), m.type, m.id.constData(), m.id.size(), m.content);
                if (!writeFull(fd, answer.data(), qint64(answer.size())))
                    fail("raw: write");
            }
        }
        if (i + 1 == a.warm)
            afterWarm(a, stats);
    }
    stats.report(check);
    waitFor("stop");
    ::close(fd);
    return 0;
}

int roundTrips(const ChildArgs &a, int fd, bool bytesOnly)
{
    QByteArray frame = qtFrame(benchType(), counterId(0), makeContent(QString(a.chars, QLatin1Char('x')), 0));
    quint32 seq = 0;
    Outgoing out(a.chars);
    std::vector<char> request;
    RawReader reader(fd, frame.size());
    std::vector<qint64> latencies;
    latencies.reserve(size_t(a.count));
    SendStats stats;
    for (qint64 i = 0; i < a.warm + a.count; ++i) {
        if (i == a.warm)
            stats.start();
        const qint64 t = nowNs();
        qint64 length = 0;
        const char *answer = nullptr;
        if (bytesOnly) {
            patchSeq(frame, seq++);
            if (!writeFull(fd, frame.constData(), frame.size()) || !(answer = reader.next(length)))
                fail("raw: round trip");
            if (i >= a.warm)
                latencies.push_back(nowNs() - t);
            if (length != frame.size() || std::memcmp(answer, frame.constData(), size_t(length)) != 0)
                fail("raw: wrong answer");
            continue;
        }
        request.resize(size_t(out.next()));
        out.encode(request.data());
        if (!writeFull(fd, request.data(), qint64(request.size())) || !(answer = reader.next(length)))
            fail("raw: round trip");
        Message m;
        const bool readable = decodeFrame(answer, length, m.type, m.id, m.content);
        if (i >= a.warm)
            latencies.push_back(nowNs() - t);
        if (!readable || m.id != QByteArray::fromRawData(out.id, int(sizeof out.id)) || m.content != out.content)
            fail("raw: wrong answer");
    }
    say(stats.line() + percentiles(latencies));
    waitFor("stop");
    ::close(fd);
    return 0;
}

int sendSide(const ChildArgs &a, bool bytesOnly)
{
    const int fd = connected(a);
    if (a.kind == Kind::RoundTrip)
        return roundTrips(a, fd, bytesOnly);
    QByteArray frame = qtFrame(benchType(), counterId(0), makeContent(QString(a.chars, QLatin1Char('x')), 0));
    quint32 seq = 0;
    Outgoing out(a.chars);
    RawWriter writer(fd);
    auto sendOne = [&] {
        bool ok;
        if (bytesOnly) {
            patchSeq(frame, seq++);
            ok = writer.put(frame.size(), [&](char *d) { std::memcpy(d, frame.constData(), size_t(frame.size())); });
        } else {
            ok = writer.put(out.next(), [&](char *d) { out.encode(d); });
        }
        if (!ok)
            fail("raw: write");
    };
    for (qint64 i = 0; i < a.warm; ++i)
        sendOne();
    if (!writer.flush())
        fail("raw: write");
    waitFor("go");
    SendStats stats;
    stats.start();
    for (qint64 i = 0; i < a.count; ++i)
        sendOne();
    if (!writer.flush())
        fail("raw: write");
    waitFor("stop");
    say(stats.line());
    ::close(fd);
    return 0;
}

} // namespace

int runRaw(bool recv, const ChildArgs &a)
{
    const bool bytesOnly = a.contender == QLatin1String("rawbytes");
    return recv ? recvSide(a, bytesOnly) : sendSide(a, bytesOnly);
}

} // namespace bench
