// SPDX-License-Identifier: MIT
#ifndef ORVIPCCODEC_H
#define ORVIPCCODEC_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <limits>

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

    // The most a QByteArray holds: Qt 5 counts in int and keeps a header in the same block.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    static constexpr qint64 maxByteArraySize = std::numeric_limits<qsizetype>::max() / 2;
#else
    static constexpr qint64 maxByteArraySize = std::numeric_limits<int>::max() - 64;
#endif

    // Bytes that writeString / writeBytes produce for a field, counted in 64 bits.
    static qint64 stringSize(const QString &text) { return 4 + (text.isNull() ? 0 : 2 * qint64(text.size())); }
    static qint64 bytesSize(const QByteArray &bytes) { return 4 + (bytes.isNull() ? 0 : qint64(bytes.size())); }
    static qint64 payloadSize(const QString &type, const QByteArray &id, const QString &content)
    {
        return stringSize(type) + bytesSize(id) + stringSize(content);
    }

    // Write at p, which has room for what they write, and return the end.
    static char *putUInt32(char *p, quint32 value, ByteOrder order);
    static char *putString(char *p, const QString &text, ByteOrder order);
    static char *putBytes(char *p, const QByteArray &bytes, ByteOrder order);
    static char *putPayload(char *p, const QString &type, const QByteArray &id, const QString &content);

    // Append to out; a result that no QByteArray can hold throws std::bad_alloc.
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
        Reader(const char *begin, const char *end, ByteOrder order);
        quint32 readUInt32();
        QString readString();
        // the same, but returns (a shared copy of) same when the text equals it
        QString readString(const QString &same);
        QByteArray readBytes();
        // As readString() and readBytes(), into a string whose memory is reused when it
        // holds it alone and the text fits: no allocation per message. With keepEqual, a
        // string that holds the very text is left as it is (shared or not).
        void readStringInto(QString &into, bool keepEqual = false);
        void readBytesInto(QByteArray &into);
        const char *position() const { return m_pos; }

    private:
        // the length word ahead, not consumed; that of a null field where none is left
        quint32 peekLength() const;
        const char *m_pos;
        const char *m_end;
        ByteOrder m_order;
    };
};

#endif // ORVIPCCODEC_H
