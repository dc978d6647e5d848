// SPDX-License-Identifier: MIT
#include "OrvIPCData.h"
#include "OrvIPCFrame.h"

#include <QtCore/QDataStream>
#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

// The library writes and reads the payload and the frame without QDataStream, for speed;
// QDataStream is the definition of those bytes. These tests hold the two side by side on
// many random messages and on random, cut and damaged input.

namespace {

// About one text in six is null and one in six empty, so both special length words come up often.
// The others take up to 39 steps, each adding one unit or a surrogate pair of two, so a text
// reaches at most 78 UTF-16 units. Single units stay below 0xd800, where surrogates begin, so no
// lone surrogate is made here.
QString randomText(QRandomGenerator &rng)
{
    switch (rng.bounded(6)) {
    case 0:
        return QString();
    case 1:
        return QString(QLatin1String(""));
    default: {
        QString text;
        const int len = rng.bounded(0, 40);
        for (int i = 0; i < len; ++i) {
            if (rng.bounded(8) == 0)
                text += QString::fromUtf8("\xf0\x9f\x98\x80");   // a surrogate pair
            else
                text += QChar(ushort(rng.bounded(1, 0xd7ff)));
        }
        return text;
    }
    }
}

QByteArray randomBytes(QRandomGenerator &rng)
{
    switch (rng.bounded(5)) {
    case 0:
        return QByteArray();
    case 1:
        return QByteArray("");
    default: {
        QByteArray bytes(rng.bounded(0, 50), Qt::Uninitialized);
        for (char &c : bytes)
            c = char(rng.bounded(256));
        return bytes;
    }
    }
}

// Little-endian applies to the length words and to the UTF-16 units alike. The order type, id,
// content is part of the format, and referenceDecode must read in the same order.
QByteArray referencePayload(const OrvIPCData &m)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << m.type << m.id << m.content;
    return payload;
}

QByteArray referenceFrame(const OrvIPCData &m)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    // The frame keeps QDataStream's big-endian default, while the payload nested in it is
    // little-endian. The zero holds the place of the length, which is known only once the rest is
    // written.
    out << qint32(0) << g_strFrameKey << referencePayload(m);
    out.device()->seek(0);
    // Overwrites the placeholder; the length leaves out its own four bytes.
    out << qint32(frame.size() - 4);
    return frame;
}

struct Fields
{
    QString type;
    QByteArray id;
    QString content;
};

// The stream status is deliberately not consulted: for cut or damaged input, whatever the
// operators leave in the fields is the expected result.
Fields referenceDecode(const QByteArray &payload)
{
    Fields f;
    QDataStream in(payload);
    in.setByteOrder(QDataStream::LittleEndian);
    in >> f.type >> f.id >> f.content;
    return f;
}

bool sameText(const QString &a, const QString &b) { return a == b && a.isNull() == b.isNull(); }

} // namespace

class tst_Codec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodesAsQDataStream();
    void decodesAsQDataStream();
};

void tst_Codec::encodesAsQDataStream()
{
    // A fixed seed gives the same messages on each run, so a failure can be repeated.
    QRandomGenerator rng(7);
    QByteArray batch;
    QByteArray expectedBatch;
    for (int i = 0; i < 3000; ++i) {
        OrvIPCData m(randomText(rng), randomText(rng));
        m.id = randomBytes(rng);
        QCOMPARE(m.serialization(), referencePayload(m));
        QCOMPARE(OrvIPCFrame::build(m), referenceFrame(m));
        // Appends to a buffer that already holds the earlier frames, so the final comparison also
        // shows that none of them was disturbed.
        OrvIPCFrame::append(batch, m);
        expectedBatch += referenceFrame(m);
    }
    QCOMPARE(batch, expectedBatch);
}

void tst_Codec::decodesAsQDataStream()
{
    QRandomGenerator rng(11);
    for (int i = 0; i < 20000; ++i) {
        QByteArray payload;
        switch (rng.bounded(4)) {
        case 0: {   // a valid payload, whole or cut anywhere
            OrvIPCData m(randomText(rng), randomText(rng));
            m.id = randomBytes(rng);
            payload = referencePayload(m);
            // The bound is size + 1, so the cut can fall anywhere from 0 to the full length.
            if (rng.bounded(2))
                payload.truncate(rng.bounded(payload.size() + 1));
            break;
        }
        case 1: {   // a valid payload with damaged bytes (odd lengths, huge lengths, ...)
            OrvIPCData m(randomText(rng), randomText(rng));
            payload = referencePayload(m);
            for (int k = rng.bounded(1, 4); k > 0 && !payload.isEmpty(); --k)
                payload[rng.bounded(payload.size())] = char(rng.bounded(256));
            break;
        }
        default:    // random bytes, with length words that are often plausible
            payload = randomBytes(rng);
            // Makes the first length word 0 to 15, odd values included. Without this, four random
            // bytes would nearly always claim far more than the 49 bytes a payload can have here.
            if (rng.bounded(2) && payload.size() >= 4)
                payload[0] = char(rng.bounded(16)), payload[1] = payload[2] = payload[3] = 0;
            break;
        }
        const OrvIPCData decoded(payload, nullptr);
        const Fields expected = referenceDecode(payload);
        // On failure the payload is printed in hex, ready to be turned into a fixed case.
        QVERIFY2(sameText(decoded.type, expected.type) && decoded.id == expected.id
                     && decoded.id.isNull() == expected.id.isNull()
                     && sameText(decoded.content, expected.content),
                 payload.toHex().constData());
    }
}

QTEST_APPLESS_MAIN(tst_Codec)
#include "tst_codec.moc"
