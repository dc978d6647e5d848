// SPDX-License-Identifier: MIT
#include "OrvIPCFrame.h"

#include "OrvIPCCodec.h"
#include "OrvIPCData.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QVariant>
#include <QtCore/QtEndian>

const QString g_strFrameKey = QStringLiteral("OrvIPC.Frame.v1");

const char *const OrvIPCFrame::blockSizeProperty = "blockSize";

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
    // One pass, no intermediate payload: the frame header is big-endian, the payload
    // little-endian, and both length words are patched in once the sizes are known.
    const int start = out.size();
    OrvIPCCodec::writeUInt32(out, 0, OrvIPCCodec::BigEndian);
    OrvIPCCodec::writeString(out, g_strFrameKey, OrvIPCCodec::BigEndian);
    OrvIPCCodec::writeUInt32(out, 0, OrvIPCCodec::BigEndian);
    const int payloadStart = out.size();
    OrvIPCCodec::writePayload(out, type, id, content);

    qToBigEndian<quint32>(quint32(out.size() - payloadStart), out.data() + payloadStart - 4);
    qToBigEndian<qint32>(qint32(out.size() - start - 4), out.data() + start);
}

void OrvIPCFrame::read(QIODevice *device, const Deliver &deliver)
{
    if (!device)
        return;

    QDataStream in(device);
    for (;;) {
        // a short read leaves the stream's status set; later frames still read normally
        in.resetStatus();

        // The property only changes where a frame stops half-read, and back to 0 once
        // such a frame is complete: between two calls, and while a message is being
        // delivered, it holds what it would if it were stored at every step.
        const quint32 stored = device->property(blockSizeProperty).toUInt();
        quint32 pending = stored;
        if (pending == 0) {
            if (device->bytesAvailable() < 4)
                return;
            qint32 length = 0;
            in >> length;
            pending = quint32(length);
        }
        // signed on purpose: a length word with its top bit set never makes us wait
        if (device->bytesAvailable() < qint64(qint32(pending)) || in.atEnd()) {
            if (pending != stored)
                device->setProperty(blockSizeProperty, int(pending));
            return;
        }

        QString key;
        QByteArray payload;
        in >> key >> payload;   // the key is skipped, not checked
        if (stored != 0)
            device->setProperty(blockSizeProperty, 0);

        if (!deliver(OrvIPCData(std::move(payload), nullptr)))
            return;
    }
}
