// SPDX-License-Identifier: MIT
#include "OrvIPCFrame.h"

#include "OrvIPCCodec.h"
#include "OrvIPCData.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QVariant>
#include <QtCore/QtEndian>

#include <cstring>
#include <limits>

const QString g_strFrameKey = QStringLiteral("OrvIPC.Frame.v1");

const char *const OrvIPCFrame::blockSizeProperty = "blockSize";

const qint64 OrvIPCFrame::maxFrameSize =
    qMin(qint64(std::numeric_limits<qint32>::max()) + 4, OrvIPCCodec::maxByteArraySize);

namespace {

// from this frame size on, a content is written to the socket straight from its QString;
// below it a second write costs more than the copy it saves
// (the reader still takes the whole frame into its kept buffer: a read straight into a
// new QString cost the receiver page faults on every large message)
constexpr quint32 LargeContent = 256 * 1024;

// What follows the length word up to the payload's own length: the key's length and
// text. The same in every frame, so it is encoded once.
const QByteArray &keyField()
{
    static const QByteArray field = [] {
        QByteArray bytes;
        OrvIPCCodec::writeString(bytes, g_strFrameKey, OrvIPCCodec::BigEndian);
        return bytes;
    }();
    return field;
}

// Reads frames from one device, keeping its "blockSize" property as the reader's state.
// The property is read once and written only where a frame stops half-read, and back to
// 0 once such a frame is complete: between two calls, and while a message is being
// delivered by read(), it holds what it would if it were stored at every step.
class DeviceReader
{
public:
    explicit DeviceReader(QIODevice *device)
        : m_device(device)
        , m_stored(device->property(OrvIPCFrame::blockSizeProperty).toUInt())
    {
    }

    bool next(QByteArray &scratch, OrvIPCFrame::Fields &out, qint64 limit,
              OrvIPCFrame::Verdict &verdict)
    {
        quint32 pending = m_stored;
        if (pending == 0) {
            char word[4];
            if (m_device->bytesAvailable() < 4 || m_device->read(word, 4) != 4)
                return false;
            pending = qFromBigEndian<quint32>(word);
        }
        // judged on the length word alone: a frame too large is never waited for
        if (limit > 0 && (qint32(pending) < OrvIPCFrame::minLength || qint32(pending) > limit)) {
            store(pending);
            verdict = qint32(pending) > limit ? OrvIPCFrame::Verdict::TooLarge
                                              : OrvIPCFrame::Verdict::Malformed;
            return false;
        }
        // signed on purpose: a length word with its top bit set never makes us wait
        const qint64 available = m_device->bytesAvailable();
        if (available < qint64(qint32(pending)) || available <= 0) {
            store(pending);
            return false;
        }
        store(0);
        if (limit > 0) {
            if (readExact(qint32(pending), scratch, out))
                return true;
            verdict = OrvIPCFrame::Verdict::Malformed;
            return false;
        }
        if (!readWhole(qint32(pending), scratch, out))
            readByStream(out);
        return true;
    }

private:
    void store(quint32 pending)
    {
        if (pending != m_stored) {
            m_device->setProperty(OrvIPCFrame::blockSizeProperty, int(pending));
            m_stored = pending;
        }
    }

    // A well-formed frame, whose key and payload fill its length word exactly, is taken
    // with one read and decoded from memory.
    bool readWhole(qint32 length, QByteArray &scratch, OrvIPCFrame::Fields &out)
    {
        // one peek of what comes before the payload: the key's length and text (only
        // the usual key takes this path) and the payload's length
        const quint32 keyBytes = quint32(keyField().size() - 4);
        char head[64];
        const qint64 want = 4 + qint64(keyBytes) + 4;
        // a Qt 5 QByteArray holds less than a length word can say: such a frame is left
        // to the stream, which never throws for it
        if (length < want || qint64(length) > OrvIPCCodec::maxByteArraySize
            || want > qint64(sizeof head) || m_device->peek(head, want) != want
            || qFromBigEndian<quint32>(head) != keyBytes)
            return false;
        const quint32 payloadBytes = qFromBigEndian<quint32>(head + want - 4);
        if (payloadBytes == 0xffffffffu || want + qint64(payloadBytes) != length)
            return false;

        if (scratch.size() < length)
            scratch.resize(length);
        if (m_device->read(scratch.data(), length) != length)
            return false;   // cannot happen for a buffered device; the frame is gone then
        const char *payload = scratch.constData() + 8 + keyBytes;
        OrvIPCCodec::Reader in(payload, payload + payloadBytes, OrvIPCCodec::LittleEndian);
        out.type = in.readString(m_lastType);
        m_lastType = out.type;
        out.id = in.readBytes();
        out.content = in.readString();
        return true;
    }

    // Under a limit: the frame's bytes (at most the limit) are taken whole, and its key
    // and payload must fill them exactly, each by its own length word. A key with an
    // odd byte count is no QString either.
    bool readExact(qint32 length, QByteArray &scratch, OrvIPCFrame::Fields &out)
    {
        if (scratch.size() < length)
            scratch.resize(length);
        if (m_device->read(scratch.data(), length) != length)
            return false;
        const char *p = scratch.constData();
        const char *const end = p + length;
        const quint32 keyBytes = qFromBigEndian<quint32>(p);
        p += 4;
        if (keyBytes != 0xffffffffu) {
            if ((keyBytes & 1) || qint64(keyBytes) > end - p - 4)
                return false;
            p += keyBytes;
        }
        const quint32 payloadBytes = qFromBigEndian<quint32>(p);
        p += 4;
        if ((payloadBytes == 0xffffffffu ? 0 : qint64(payloadBytes)) != end - p)
            return false;
        OrvIPCCodec::Reader in(p, end, OrvIPCCodec::LittleEndian);
        out.type = in.readString(m_lastType);
        m_lastType = out.type;
        out.id = in.readBytes();
        out.content = in.readString();
        return true;
    }

    // Anything else is read field by field exactly as QDataStream reads it: the key and
    // the payload by their own lengths, whatever the length word said.
    void readByStream(OrvIPCFrame::Fields &out)
    {
        QDataStream in(m_device);
        QString key;
        QByteArray payload;
        in >> key >> payload;   // the key is skipped, not checked
        OrvIPCCodec::Reader fields(payload, OrvIPCCodec::LittleEndian);
        out.type = fields.readString();
        out.id = fields.readBytes();
        out.content = fields.readString();
    }

    QIODevice *m_device;
    quint32 m_stored;
    QString m_lastType;   // shared with the next frame of the same type
};

} // namespace

qint64 OrvIPCFrame::frameSize(const QString &type, const QByteArray &id, const QString &content)
{
    return 4 + qint64(keyField().size()) + 4 + OrvIPCCodec::payloadSize(type, id, content);
}

QByteArray OrvIPCFrame::build(const OrvIPCData &message)
{
    QByteArray frame;
    append(frame, message);
    return frame;
}

void OrvIPCFrame::append(QByteArray &out, const OrvIPCData &message)
{
    append(out, message.type, message.id, message.content);
}

void OrvIPCFrame::append(QByteArray &out, const QString &type, const QByteArray &id,
                         const QString &content)
{
    const qint64 size = frameSize(type, id, content);
    const qint64 at = out.size();
    if (size > maxFrameSize || at + size > OrvIPCCodec::maxByteArraySize)
        qBadAlloc();
    out.resize(at + size);
    write(out.data() + at, size, type, id, content);
}

void OrvIPCFrame::write(char *p, qint64 size, const QString &type, const QByteArray &id,
                        const QString &content)
{
    const QByteArray &key = keyField();
    p = OrvIPCCodec::putUInt32(p, quint32(size - 4), OrvIPCCodec::BigEndian);
    std::memcpy(p, key.constData(), size_t(key.size()));
    p += key.size();
    p = OrvIPCCodec::putUInt32(p, quint32(size - 8 - key.size()), OrvIPCCodec::BigEndian);
    OrvIPCCodec::putPayload(p, type, id, content);
}

qint64 OrvIPCFrame::headSize(qint64 size, const QString &content)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    if (!content.isNull() && size >= qint64(LargeContent))
        return size - 2 * qint64(content.size());
#else
    Q_UNUSED(content);
#endif
    return size;
}

qint64 OrvIPCFrame::writeHead(char *p, qint64 size, const QString &type, const QByteArray &id,
                               const QString &content)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    if (headSize(size, content) < size) {
        const qint64 textBytes = 2 * qint64(content.size());
        const QByteArray &key = keyField();
        p = OrvIPCCodec::putUInt32(p, quint32(size - 4), OrvIPCCodec::BigEndian);
        std::memcpy(p, key.constData(), size_t(key.size()));
        p += key.size();
        p = OrvIPCCodec::putUInt32(p, quint32(size - 8 - key.size()), OrvIPCCodec::BigEndian);
        p = OrvIPCCodec::putString(p, type, OrvIPCCodec::LittleEndian);
        p = OrvIPCCodec::putBytes(p, id, OrvIPCCodec::LittleEndian);
        OrvIPCCodec::putUInt32(p, quint32(textBytes), OrvIPCCodec::LittleEndian);
        return size - textBytes;
    }
#endif
    write(p, size, type, id, content);
    return size;
}

OrvIPCFrame::Verdict OrvIPCFrame::decode(QIODevice *device, QByteArray &scratch,
                                         std::deque<Fields> &out, qint64 limit)
{
    Verdict verdict = Verdict::Ok;
    if (!device)
        return verdict;
    // a frame is taken whole into scratch: one that no QByteArray can hold (on Qt 5 a
    // little less than 2 GiB) is too large under any limit, before its bytes pile up
    if (limit > OrvIPCCodec::maxByteArraySize)
        limit = OrvIPCCodec::maxByteArraySize;
    DeviceReader reader(device);
    Fields fields;
    while (reader.next(scratch, fields, limit, verdict))
        out.push_back(std::move(fields));
    return verdict;
}

void OrvIPCFrame::read(QIODevice *device, const Deliver &deliver)
{
    if (!device)
        return;
    DeviceReader reader(device);
    QByteArray scratch;
    Fields fields;
    Verdict verdict = Verdict::Ok;
    while (reader.next(scratch, fields, 0, verdict)) {
        OrvIPCData message(QByteArray(), nullptr);
        message.type = std::move(fields.type);
        message.id = std::move(fields.id);
        message.content = std::move(fields.content);
        if (!deliver(message))
            return;
    }
}
