// SPDX-License-Identifier: MIT
#ifndef ORVIPCFRAME_H
#define ORVIPCFRAME_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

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

    // Name of the dynamic property that carries a device's pending length.
    static const char *const blockSizeProperty;

    static QByteArray build(const OrvIPCData &message);
    // Appends one frame to out, so that a batch of frames can go out in one write.
    static void append(QByteArray &out, const OrvIPCData &message);
    static void append(QByteArray &out, const QString &type, const QByteArray &id,
                       const QString &content);

    // Reads every complete frame buffered in device. The pending length of a frame still
    // arriving is kept on the device itself (property "blockSize"), so the reader has no
    // state of its own and a device carries its partial frame until it is destroyed.
    static void read(QIODevice *device, const Deliver &deliver);
};

#endif // ORVIPCFRAME_H
