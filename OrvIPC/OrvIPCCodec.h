// SPDX-License-Identifier: MIT
#ifndef ORVIPCCODEC_H
#define ORVIPCCODEC_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Writes and reads QString and QByteArray exactly as QDataStream does (a 32-bit length,
// FF FF FF FF for null, UTF-16 code units), in either byte order, straight into and out
// of a QByteArray: no QBuffer, no stream object, no QObject, so the sender thread can
// build frames without touching anything Qt keeps per thread.
//
// The reader follows QDataStream's handling of short or malformed input to the letter,
// because what a malformed payload decodes to is part of the protocol: a length word
// cut short reads as 0 (the bytes are consumed), a field whose bytes run past the end
// comes out null and consumes the rest, a QString with an odd byte count comes out null
// and consumes nothing behind its length word.
class OrvIPCCodec
{
public:
    enum ByteOrder { BigEndian, LittleEndian };

    static void writeUInt32(QByteArray &out, quint32 value, ByteOrder order);
    static void writeString(QByteArray &out, const QString &text, ByteOrder order);
    static void writeBytes(QByteArray &out, const QByteArray &bytes, ByteOrder order);
    // A message's payload: type, id and content, little-endian.
    static void writePayload(QByteArray &out, const QString &type, const QByteArray &id,
                             const QString &content);

    class Reader
    {
    public:
        Reader(const QByteArray &data, ByteOrder order);
        quint32 readUInt32();
        QString readString();
        QByteArray readBytes();

    private:
        const char *m_pos;
        const char *m_end;
        ByteOrder m_order;
    };
};

#endif // ORVIPCCODEC_H
