// SPDX-License-Identifier: MIT
#include "OrvIPCCodec.h"

#include <QtCore/QtEndian>

#include <cstring>

namespace {

// Turns 32-bit numbers, strings and byte arrays into length-prefixed bytes and back. The put
// functions write through a raw pointer and return the position behind their output, so they
// chain; the write functions first make room with grow() for the size the header's size functions
// compute, then call the matching put. Reader walks a byte range it does not own with one moving
// position, so fields must be read in the order they were written. Its Into variants only peek at
// the length word, which lets them fall back to the plain reads with nothing consumed.
constexpr quint32 NullMarker = 0xffffffffu;

// Grows out by size bytes (geometrically, so appending many frames stays linear) and
// returns where they start. Counted in 64 bits: an int would wrap at 2 GiB.
char *grow(QByteArray &out, qint64 size)
{
    const qint64 at = out.size();
    if (size < 0 || at + size > OrvIPCCodec::maxByteArraySize)
        qBadAlloc();
    out.resize(at + size);
    // Taken after the resize, which may have moved the block; pointers into out from before it are
    // stale.
    return out.data() + at;
}

} // namespace

char *OrvIPCCodec::putUInt32(char *p, quint32 value, ByteOrder order)
{
    if (order == BigEndian)
        qToBigEndian<quint32>(value, p);
    else
        qToLittleEndian<quint32>(value, p);
    return p + 4;
}

// The length word counts bytes, not characters: "ab" big-endian gives 00 00 00 04 00 61 00 62 and
// returns p + 8. A null text is the marker alone, an empty one a zero length word.
char *OrvIPCCodec::putString(char *p, const QString &text, ByteOrder order)
{
    if (text.isNull())
        return putUInt32(p, NullMarker, order);
    const qint64 units = text.size();
    p = putUInt32(p, quint32(units * 2), order);
    if (order == BigEndian)
        qToBigEndian<quint16>(text.constData(), units, p);
    else
        qToLittleEndian<quint16>(text.constData(), units, p);
    return p + units * 2;
}

char *OrvIPCCodec::putBytes(char *p, const QByteArray &bytes, ByteOrder order)
{
    if (bytes.isNull())
        return putUInt32(p, NullMarker, order);
    const qint64 size = bytes.size();
    p = putUInt32(p, quint32(size), order);
    if (size > 0)
        std::memcpy(p, bytes.constData(), size_t(size));
    return p + size;
}

char *OrvIPCCodec::putPayload(char *p, const QString &type, const QByteArray &id, const QString &content)
{
    p = putString(p, type, LittleEndian);
    p = putBytes(p, id, LittleEndian);
    return putString(p, content, LittleEndian);
}

void OrvIPCCodec::writeUInt32(QByteArray &out, quint32 value, ByteOrder order)
{
    putUInt32(grow(out, 4), value, order);
}

void OrvIPCCodec::writeString(QByteArray &out, const QString &text, ByteOrder order)
{
    // putString() does not check its room, so stringSize() must match what it writes byte for
    // byte.
    putString(grow(out, stringSize(text)), text, order);
}

void OrvIPCCodec::writeBytes(QByteArray &out, const QByteArray &bytes, ByteOrder order)
{
    putBytes(grow(out, bytesSize(bytes)), bytes, order);
}

void OrvIPCCodec::writePayload(QByteArray &out, const QString &type, const QByteArray &id,
                               const QString &content)
{
    putPayload(grow(out, payloadSize(type, id, content)), type, id, content);
}

OrvIPCCodec::Reader::Reader(const char *begin, const char *end, ByteOrder order)
    : m_pos(begin)
    , m_end(end)
    , m_order(order)
{
}

// Keeps bare pointers and no reference to data, which must stay alive and unchanged while the
// reader is used.
OrvIPCCodec::Reader::Reader(const QByteArray &data, ByteOrder order)
    : m_pos(data.constData())
    , m_end(data.constData() + data.size())
    , m_order(order)
{
}

quint32 OrvIPCCodec::Reader::readUInt32()
{
    if (m_end - m_pos < 4) {
        m_pos = m_end;   // a short read still consumes what is there
        // The zero then acts as a length, so a string or byte array cut off here comes out empty,
        // not null.
        return 0;
    }
    const quint32 value = m_order == BigEndian ? qFromBigEndian<quint32>(m_pos)
                                               : qFromLittleEndian<quint32>(m_pos);
    m_pos += 4;
    return value;
}

QString OrvIPCCodec::Reader::readString()
{
    const quint32 bytes = readUInt32();
    if (bytes == NullMarker)
        return QString();
    if (bytes == 0)
        return QString(QLatin1String(""));
    // Tested before the range, so an odd length that also runs past the end leaves the rest for
    // the next field.
    if (bytes & 1)
        return QString();   // corrupt: nothing more is consumed
    if (quint64(m_end - m_pos) < bytes) {
        m_pos = m_end;
        return QString();
    }
    // Fits an int even at the largest even length: 0xfffffffe / 2 is 0x7fffffff.
    const int units = int(bytes / 2);
    QString text(units, Qt::Uninitialized);
    if (m_order == BigEndian)
        qFromBigEndian<quint16>(m_pos, units, text.data());
    else
        qFromLittleEndian<quint16>(m_pos, units, text.data());
    m_pos += bytes;
    return text;
}

QString OrvIPCCodec::Reader::readString(const QString &same)
{
    // most messages repeat the type of the one before: sharing it spares an allocation
    QString text = same;
    // A differing text cannot overwrite same: text still shares its memory, so readStringInto()
    // assigns a new string instead.
    readStringInto(text, true);
    return text;
}

quint32 OrvIPCCodec::Reader::peekLength() const
{
    // Sends the Into variants to the plain reads, whose short read yields an empty value.
    if (m_end - m_pos < 4)
        return NullMarker;
    return m_order == BigEndian ? qFromBigEndian<quint32>(m_pos) : qFromLittleEndian<quint32>(m_pos);
}

void OrvIPCCodec::Reader::readStringInto(QString &into, bool keepEqual)
{
    const quint32 bytes = peekLength();
    // a null, corrupt or cut text is what readString() makes of it
    if (bytes == NullMarker || (bytes & 1) || quint64(m_end - m_pos - 4) < bytes) {
        into = readString();
        return;
    }
    const int units = int(bytes / 2);
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // Raw bytes compare only where wire and host order agree. A null string is excluded because it
    // would match a zero length and stay null instead of becoming empty.
    if (keepEqual && m_order == LittleEndian && !into.isNull() && into.size() == units
        && std::memcmp(into.constData(), m_pos + 4, bytes) == 0) {
        // Widened first: 4 + 0xfffffffe in 32 bits would wrap to 2.
        m_pos += 4 + qint64(bytes);
        return;
    }
#else
    Q_UNUSED(keepEqual)
#endif
    if (!into.isDetached() || into.capacity() < units) {
        // A shared string is replaced, so its other holders keep their text.
        into = readString();
        return;
    }
    m_pos += 4;
    into.resize(units);
    if (m_order == BigEndian)
        qFromBigEndian<quint16>(m_pos, units, into.data());
    else
        qFromLittleEndian<quint16>(m_pos, units, into.data());
    m_pos += bytes;
}

void OrvIPCCodec::Reader::readBytesInto(QByteArray &into)
{
    const quint32 size = peekLength();
    // a null or cut one is what readBytes() makes of it
    if (size == NullMarker || quint64(m_end - m_pos - 4) < size || !into.isDetached()
        || into.capacity() < int(size)) {
        into = readBytes();
        return;
    }
    m_pos += 4;
    into.resize(int(size));
    std::memcpy(into.data(), m_pos, size);
    m_pos += size;
}

QByteArray OrvIPCCodec::Reader::readBytes()
{
    const quint32 size = readUInt32();
    if (size == NullMarker)
        return QByteArray();
    if (quint64(m_end - m_pos) < size) {
        m_pos = m_end;
        return QByteArray();
    }
    if (size == 0)
        return QByteArray("");   // empty, not null
    // A deep copy, so the result may outlive the reader's range.
    QByteArray bytes(m_pos, int(size));
    m_pos += size;
    return bytes;
}
