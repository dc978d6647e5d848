#include "OrvIPCFrame.h"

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
    const QByteArray payload = message.serialization();
    const int start = out.size();
    {
        QDataStream stream(&out, QIODevice::WriteOnly | QIODevice::Append);
        stream << qint32(0) << g_strFrameKey << payload;
    }
    // the length word is patched in place once the body's size is known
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

        quint32 pending = device->property(blockSizeProperty).toUInt();
        if (pending == 0) {
            if (device->bytesAvailable() < 4)
                return;
            qint32 length = 0;
            in >> length;
            pending = quint32(length);
            device->setProperty(blockSizeProperty, int(length));
        }
        // signed on purpose: a length word with its top bit set never makes us wait
        if (device->bytesAvailable() < qint64(qint32(pending)))
            return;
        if (in.atEnd())
            return;

        QString key;
        QByteArray payload;
        in >> key >> payload;   // the key is skipped, not checked
        device->setProperty(blockSizeProperty, 0);

        if (!deliver(OrvIPCData(std::move(payload), nullptr)))
            return;
    }
}
