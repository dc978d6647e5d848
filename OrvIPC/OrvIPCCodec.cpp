// SPDX-License-Identifier: MIT
#include "OrvIPCCodec.h"

#include <QtCore/QtEndian>

#include <cstring>

namespace {

constexpr quint32 NullMarker = 0xffffffffu;

// Grows out by size bytes (geometrically, so appending many frames stays linear) and
// returns where they start.
char *grow(QByteArray &out, int size)
{
    const int at = out.size();
    out.resize(at + size);
    return out.data() + at;
}

} // namespace

void OrvIPCCodec::writeUInt32(QByteArray &out, quint32 value, ByteOrder order)
{
    char *p = grow(out, 4);
    if (order == BigEndian)
        qToBigEndian<quint32>(value, p);
    else
        qToLittleEndian<quint32>(value, p);
}

void OrvIPCCodec::writeString(QByteArray &out, const QString &text, ByteOrder order)
{
    if (text.isNull()) {
        writeUInt32(out, NullMarker, order);
        return;
    }
    const int units = int(text.size());
    writeUInt32(out, quint32(units) * 2, order);
    char *p = grow(out, units * 2);
    if (order == BigEndian)
        qToBigEndian<quint16>(text.utf16(), units, p);
    else
        qToLittleEndian<quint16>(text.utf16(), units, p);
}

void OrvIPCCodec::writeBytes(QByteArray &out, const QByteArray &bytes, ByteOrder order)
{
    if (bytes.isNull()) {
        writeUInt32(out, NullMarker, order);
        return;
    }
    const int size = int(bytes.size());
    writeUInt32(out, quint32(size), order);
    if (size > 0)
        std::memcpy(grow(out, size), bytes.constData(), size_t(size));
}

void OrvIPCCodec::writePayload(QByteArray &out, const QString &type, const QByteArray &id,
                               const QString &content)
{
    writeString(out, type, LittleEndian);
    writeBytes(out, id, LittleEndian);
    writeString(out, content, LittleEndian);
}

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
    if (bytes & 1)
        return QString();   // corrupt: nothing more is consumed
    if (quint64(m_end - m_pos) < bytes) {
        m_pos = m_end;
        return QString();
    }
    const int units = int(bytes / 2);
    QString text(units, Qt::Uninitialized);
    if (m_order == BigEndian)
        qFromBigEndian<quint16>(m_pos, units, text.data());
    else
        qFromLittleEndian<quint16>(m_pos, units, text.data());
    m_pos += bytes;
    return text;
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
    QByteArray bytes(m_pos, int(size));
    m_pos += size;
    return bytes;
}
