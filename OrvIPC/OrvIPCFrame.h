// SPDX-License-Identifier: MIT
#ifndef ORVIPCFRAME_H
#define ORVIPCFRAME_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <deque>
#include <functional>

class OrvIPCData;
class QIODevice;

// The 15-character text that opens every frame behind its length word. Readers skip it
// unexamined, so its value only has to match between builds that want to look alike on
// the wire; it is fixed here and nowhere else.
extern const QString g_strFrameKey;

// Building and reading frames: a big-endian length word (the bytes that follow it), the
// frame key as a QString and the message payload as a QByteArray, as QDataStream writes
// them. Internal; the channel is its only user besides the tests.
class OrvIPCFrame
{
public:
    // Called once per complete frame, in order. Return false to stop reading (the
    // device or the receiver is going away); the remaining bytes stay buffered.
    using Deliver = std::function<bool(const OrvIPCData &message)>;

    // One decoded message, as plain values: cheap to queue, made into an OrvIPCData
    // only when it is delivered.
    struct Fields
    {
        QString type;
        QByteArray id;
        QString content;
        // Or, from a decode() that defers payloads, the payload still as bytes: the
        // rawBytes at rawData, in a buffer that the frames of one batch share. The last
        // frame of the batch keeps the buffer (raw); as frames are taken from the front
        // only, the ones before it are taken first. takeRaw() turns it into the three
        // fields, decoded into the memory they hold if it is theirs alone (a type that
        // holds the very text already is kept as it is).
        QByteArray raw;
        const char *rawData = nullptr;
        int rawBytes = 0;

        Fields() = default;
        Fields(Fields &&) = default;
        Fields &operator=(Fields &&) = default;
        // a copy of a frame before the last of its batch would not keep the bytes alive
        Fields(const Fields &) = delete;
        Fields &operator=(const Fields &) = delete;

        bool isRaw() const { return rawData != nullptr; }
        void takeRaw();
    };

    // Name of the dynamic property that carries a device's pending length.
    static const char *const blockSizeProperty;

    // The largest frame that can be sent: its length word is a signed 32-bit number,
    // and a Qt 5 QByteArray holds a little less than 2 GiB.
    static const qint64 maxFrameSize;

    // Size of the frame of these fields, in 64 bits; compare it with maxFrameSize.
    static qint64 frameSize(const QString &type, const QByteArray &id, const QString &content);

    static QByteArray build(const OrvIPCData &message);
    // Appends one frame to out, so that a batch of frames can go out in one write. The
    // frame must not be larger than maxFrameSize.
    static void append(QByteArray &out, const OrvIPCData &message);
    static void append(QByteArray &out, const QString &type, const QByteArray &id,
                       const QString &content);
    // Writes the frame, of size frameSize(type, id, content), at p.
    static void write(char *p, qint64 size, const QString &type, const QByteArray &id,
                      const QString &content);

    // Writes the frame at p, or, for a large content on a little-endian host, all of it
    // but the content's text, which is then the host's own QString memory; returns the
    // bytes written: the rest of the frame is the content's UTF-16 as it is.
    static qint64 writeHead(char *p, qint64 size, const QString &type, const QByteArray &id,
                            const QString &content);
    // What writeHead() writes of a frame of this size and content.
    static qint64 headSize(qint64 size, const QString &content);

    // What decode() found: only well-formed frames (or no limit), a length word above
    // the limit, or a frame that no well-behaved writer makes.
    enum class Verdict { Ok, TooLarge, Malformed };

    // The smallest length word a frame can carry: a null key and a null payload.
    static constexpr qint32 minLength = 8;

    // What one reader keeps between decode() calls: the bytes of a frame taken whole,
    // a large content read straight into its string while its bytes arrive (so neither
    // the device nor the reader holds a second copy of it), and the last such string,
    // whose memory the next large content reuses once nobody else holds it (sparing a
    // fresh block, and its page faults, per message). It serves one device at a time:
    // used for another, it drops the content half read from the first. reset() lets all
    // of it go.
    struct ReadState
    {
        QByteArray scratch;
        const QIODevice *device = nullptr;   // whose frame partial is
        Fields partial;
        qint64 partialBytes = 0;   // the content's bytes; 0: no frame in progress
        qint64 partialRead = 0;
        QString kept;
        QByteArray batch;   // the bytes of deferred payloads, shared with their fields

        void reset() { *this = ReadState(); }
    };

    // Decodes every complete frame buffered in device and appends it to out. The
    // pending length of a frame still arriving is kept on the device itself (property
    // "blockSize"), and that frame's bytes stay in the device, except a large content
    // of the usual shape, which state takes as it comes.
    // With a limit (> 0), a length word above it, or above what one QByteArray holds
    // (a limit of 2 GiB or more on Qt 5), is TooLarge as soon as it is read, and
    // one below minLength (negative too), or a frame whose key and payload do not fill
    // its length word exactly, is Malformed; decoding stops there, nothing of that frame
    // is appended, and the caller is to drop the connection. Without one, every frame
    // is read as it always was and the result is Ok.
    // With deferPayloads, the frames decoded in a batch keep their payloads as bytes
    // (isRaw()), for the receiver to decode right before each delivery: each field's
    // memory is then taken just after the one before was given back.
    static Verdict decode(QIODevice *device, ReadState &state, std::deque<Fields> &out,
                          qint64 limit = 0, bool deferPayloads = false);

    // Reads one complete frame after another and hands each to deliver before reading
    // the next.
    static void read(QIODevice *device, const Deliver &deliver);
};

#endif // ORVIPCFRAME_H
