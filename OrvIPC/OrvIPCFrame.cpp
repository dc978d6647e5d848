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

// from this frame size on, a content is written to the socket straight from its QString,
// and read straight into one; below it a second write costs more than the copy it saves
constexpr quint32 LargeContent = 256 * 1024;
// how much of a large frame is looked at for the fields ahead of its content: a frame
// whose type and id do not fit is read whole, as a small one
constexpr int LargeHead = 4096;
// how much of what is buffered is looked at in one go for small frames
constexpr int BulkWindow = 64 * 1024;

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

// What a frame holds ahead of its payload, behind the length word: the key field and the
// payload's length.
qint64 usualHeadBytes()
{
    return qint64(keyField().size()) + 4;
}

// The payload's length of a frame of the usual shape, whose bytes behind its length word
// begin at p (at least usualHeadBytes() of them): the usual key's length, and key and
// payload filling the length word exactly. -1 for any other frame.
qint64 usualPayload(const char *p, qint64 length)
{
    const qint64 head = usualHeadBytes();
    if (qFromBigEndian<quint32>(p) != quint32(keyField().size() - 4))
        return -1;
    const quint32 payloadBytes = qFromBigEndian<quint32>(p + head - 4);
    if (payloadBytes == 0xffffffffu || head + qint64(payloadBytes) != length)
        return -1;
    return payloadBytes;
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

    // state is null for a reader that takes every frame whole
    bool next(OrvIPCFrame::ReadState *state, QByteArray &scratch, OrvIPCFrame::Fields &out,
              qint64 limit, OrvIPCFrame::Verdict &verdict)
    {
        if (state && state->partialBytes > 0)
            return readLarge(*state, out);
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
        if (state && qint32(pending) >= qint32(LargeContent)) {
            switch (beginLarge(qint32(pending), available, *state)) {
            case Large::Begun:
                store(pending);   // its bytes are still awaited, as for any frame
                return readLarge(*state, out);
            case Large::Wait:
                store(pending);
                return false;
            case Large::Whole:
                break;
            }
        }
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

public:
    // Decodes the complete frames of the usual shape at the front of what is buffered,
    // from one peek of up to BulkWindow bytes, and then takes their bytes in one go:
    // a few calls into the device per batch instead of several per frame. Stops at the
    // first frame that is incomplete in the window, large, or of another shape (next()
    // reads that one as always), so the device and its "blockSize" are left exactly as
    // frame-by-frame reading would leave them. Returns whether it took any.
    bool takeBatch(OrvIPCFrame::ReadState &state, std::deque<OrvIPCFrame::Fields> &out,
                   qint64 limit, bool defer)
    {
        if (m_stored != 0)
            return false;   // a frame's length word is read already
        const qint64 available = m_device->bytesAvailable();
        if (available < 8)
            return false;
        // a first frame that cannot be complete in the window is not looked at twice
        char word[4];
        if (m_device->peek(word, 4) != 4)
            return false;
        const qint32 first = qint32(qFromBigEndian<quint32>(word));
        if (first < OrvIPCFrame::minLength || qint64(first) > qMin<qint64>(available, BulkWindow) - 4)
            return false;
        const int window = int(qMin<qint64>(available, BulkWindow));
        // deferred payloads point into the batch's buffer: a new one while the fields
        // of an earlier batch still hold the last
        QByteArray &scratch = defer ? state.batch : state.scratch;
        if (defer && !scratch.isDetached())
            scratch = QByteArray();
        if (scratch.size() < window)
            scratch.resize(window);
        const qint64 seen = m_device->peek(scratch.data(), window);
        const qint64 head = 4 + usualHeadBytes();
        const char *const begin = scratch.constData();
        const char *p = begin;
        const char *const end = begin + qMax<qint64>(seen, 0);
        while (end - p >= head) {
            const qint32 length = qint32(qFromBigEndian<quint32>(p));
            if (length < OrvIPCFrame::minLength || length >= qint32(LargeContent)
                || (limit > 0 && length > limit) || qint64(length) > end - p - 4)
                break;
            const qint64 payloadBytes = usualPayload(p + 4, length);
            if (payloadBytes < 0)
                break;
            const char *const payload = p + head;
            OrvIPCFrame::Fields fields;
            if (defer) {
                fields.rawData = payload;
                fields.rawBytes = int(payloadBytes);
            } else {
                OrvIPCCodec::Reader in(payload, payload + payloadBytes, OrvIPCCodec::LittleEndian);
                fields.type = in.readString(m_lastType);
                m_lastType = fields.type;
                fields.id = in.readBytes();
                fields.content = in.readString();
            }
            out.push_back(std::move(fields));
            p += 4 + qint64(length);
        }
        if (p == begin)
            return false;
        if (defer)
            out.back().raw = scratch;   // the batch's one reference to its bytes
        m_device->skip(p - begin);
        return true;
    }

private:

    enum class Large { Begun, Wait, Whole };

    // A large frame of the usual shape (the usual key's length, then type, id and content
    // filling the payload exactly, the content a whole number of UTF-16 units): its
    // fields ahead of the content are taken now, and its content then comes straight
    // into a string of its own as its bytes arrive. Any other frame is read Whole, as
    // it would be without this path, so both decode alike.
    Large beginLarge(qint32 length, qint64 available, OrvIPCFrame::ReadState &state)
    {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        if (available < LargeHead)
            return Large::Wait;   // a large frame is never complete with less
        char head[LargeHead];
        if (m_device->peek(head, LargeHead) != LargeHead)
            return Large::Whole;
        const char *const end = head + LargeHead;
        if (usualPayload(head, length) < 0)
            return Large::Whole;
        const char *p = head + usualHeadBytes();
        const char *const fieldsBegin = p;
        for (int field = 0; field < 2; ++field) {   // type, then id
            if (end - p < 4)
                return Large::Whole;
            const quint32 bytes = qFromLittleEndian<quint32>(p);
            p += 4;
            if (bytes == 0xffffffffu)
                continue;
            if ((field == 0 && (bytes & 1)) || qint64(bytes) > end - p)
                return Large::Whole;
            p += bytes;
        }
        if (end - p < 4)
            return Large::Whole;
        const quint32 contentBytes = qFromLittleEndian<quint32>(p);
        p += 4;
        if (contentBytes == 0xffffffffu || (contentBytes & 1)
            || qint64(p - head) + qint64(contentBytes) != length)
            return Large::Whole;

        const qint64 headBytes = p - head;
        if (m_device->read(head, headBytes) != headBytes)
            return Large::Whole;   // cannot happen after the peek
        OrvIPCCodec::Reader in(fieldsBegin, p, OrvIPCCodec::LittleEndian);
        OrvIPCFrame::Fields &fields = state.partial;
        fields.type = in.readString(m_lastType);
        m_lastType = fields.type;
        fields.id = in.readBytes();
        fields.content = takeKept(state, int(contentBytes / 2));
        state.device = m_device;
        state.partialBytes = contentBytes;
        state.partialRead = 0;
        return Large::Begun;
#else
        Q_UNUSED(length)
        Q_UNUSED(available)
        Q_UNUSED(state)
        return Large::Whole;
#endif
    }

    // The last large content's memory, if nobody else holds it and it is about the size
    // wanted; otherwise a new string.
    static QString takeKept(OrvIPCFrame::ReadState &state, int units)
    {
        QString &kept = state.kept;
        if (!kept.isNull() && kept.isDetached() && kept.capacity() >= units
            && kept.capacity() / 2 <= units) {
            // writing into it from here on is Qt's own copy-on-write: nobody else holds it
            QString text = std::move(kept);
            kept = QString();
            text.resize(units);
            return text;
        }
        kept = QString();
        return QString(units, Qt::Uninitialized);
    }

    // Takes what has arrived of a large content; true once it is complete.
    bool readLarge(OrvIPCFrame::ReadState &state, OrvIPCFrame::Fields &out)
    {
        if (m_device->bytesAvailable() <= 0)
            return false;
        char *text = reinterpret_cast<char *>(state.partial.content.data());
        const qint64 got = m_device->read(text + state.partialRead,
                                          state.partialBytes - state.partialRead);
        if (got > 0)
            state.partialRead += got;
        if (state.partialRead < state.partialBytes)
            return false;
        store(0);
        out = std::move(state.partial);
        state.partial = OrvIPCFrame::Fields();
        state.partialBytes = 0;
        state.partialRead = 0;
        state.kept = out.content;
        return true;
    }

    // A well-formed frame, whose key and payload fill its length word exactly, is taken
    // with one read and decoded from memory.
    bool readWhole(qint32 length, QByteArray &scratch, OrvIPCFrame::Fields &out)
    {
        // one peek of what comes before the payload: the key's length and text (only
        // the usual key takes this path) and the payload's length
        char head[64];
        const qint64 want = usualHeadBytes();
        // a Qt 5 QByteArray holds less than a length word can say: such a frame is left
        // to the stream, which never throws for it
        if (length < want || qint64(length) > OrvIPCCodec::maxByteArraySize
            || want > qint64(sizeof head) || m_device->peek(head, want) != want)
            return false;
        const qint64 payloadBytes = usualPayload(head, length);
        if (payloadBytes < 0)
            return false;

        if (scratch.size() < length)
            scratch.resize(length);
        if (m_device->read(scratch.data(), length) != length)
            return false;   // cannot happen for a buffered device; the frame is gone then
        const char *payload = scratch.constData() + want;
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

void OrvIPCFrame::Fields::takeRaw()
{
    OrvIPCCodec::Reader in(rawData, rawData + rawBytes, OrvIPCCodec::LittleEndian);
    in.readStringInto(type, true);
    in.readBytesInto(id);
    in.readStringInto(content);
    rawData = nullptr;
    rawBytes = 0;
    raw = QByteArray();
}

OrvIPCFrame::Verdict OrvIPCFrame::decode(QIODevice *device, ReadState &state,
                                         std::deque<Fields> &out, qint64 limit, bool deferPayloads)
{
    Verdict verdict = Verdict::Ok;
    if (!device)
        return verdict;
    // a frame is taken whole into scratch: one that no QByteArray can hold (on Qt 5 a
    // little less than 2 GiB) is too large under any limit, before its bytes pile up
    if (limit > OrvIPCCodec::maxByteArraySize)
        limit = OrvIPCCodec::maxByteArraySize;
    // a large content half read belongs to its own device
    if (state.partialBytes > 0 && state.device != device) {
        state.partial = Fields();
        state.partialBytes = 0;
        state.partialRead = 0;
    }
    DeviceReader reader(device);
    Fields fields;
    for (;;) {
        if (state.partialBytes == 0 && reader.takeBatch(state, out, limit, deferPayloads))
            continue;
        if (!reader.next(&state, state.scratch, fields, limit, verdict))
            return verdict;
        out.push_back(std::move(fields));
    }
}

void OrvIPCFrame::read(QIODevice *device, const Deliver &deliver)
{
    if (!device)
        return;
    DeviceReader reader(device);
    QByteArray scratch;
    Fields fields;
    Verdict verdict = Verdict::Ok;
    while (reader.next(nullptr, scratch, fields, 0, verdict)) {
        OrvIPCData message(QByteArray(), nullptr);
        message.type = std::move(fields.type);
        message.id = std::move(fields.id);
        message.content = std::move(fields.content);
        if (!deliver(message))
            return;
    }
}
