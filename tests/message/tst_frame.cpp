// SPDX-License-Identifier: MIT
#include "OrvIPCCodec.h"
#include "OrvIPCData.h"
#include "OrvIPCFrame.h"

#include "FeedDevice.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QRandomGenerator>
#include <QtCore/QVariant>
#include <QtCore/QtEndian>
#include <QtTest/QtTest>

#include <deque>
#include <limits>
#include <vector>

namespace {

// Plain copy of one decoded message, filled by the callback reader and by the reference reader
// alike, so their results can be compared field by field after the reading is done.
struct Collected
{
    QString type;
    QByteArray id;
    QString content;
};

// Reads as many messages as the device can give now. The callback returns true to ask for the next
// one, so read() comes back when no further complete frame is there. An unfinished frame stays
// with the device, and a later call continues it.
std::vector<Collected> readAll(QIODevice *device)
{
    std::vector<Collected> out;
    OrvIPCFrame::read(device, [&out](const OrvIPCData &m) {
        out.push_back({m.type, m.id, m.content});
        return true;
    });
    return out;
}

// The sample that the offsets in these tests rest on. Its id is fixed, so its bytes can be written
// out. The frame has 112 bytes: length word at 0, key length at 4, key text at 8 (30 bytes),
// payload length at 38, then the payload with its type length at 42, id length at 60 and content
// length at 102. Changing the type, the id or the key's length moves these offsets; changing the
// content moves none of them, since it comes last.
OrvIPCData exampleMessage()
{
    OrvIPCData message(QStringLiteral("default"), QStringLiteral("abc"));
    message.id = QByteArrayLiteral("{01234567-89ab-cdef-0123-456789abcdef}");
    return message;
}

// The key as QDataStream writes a QString: a big-endian byte count, then UTF-16 text. "k" gives
// 00000002 006b, an empty string 00000000 and a null one ffffffff, so empty and null stay distinct
// on the wire.
QByteArray keyBytes(const QString &key)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << key;
    return bytes;
}

// A frame with any key field in its place, a correct length word and the payload.
QByteArray frameWithKey(const QByteArray &keyField, const QByteArray &payload)
{
    QByteArray body = keyField;
    // Append is needed because the body already holds the key; without it writing would begin at
    // position 0 and overwrite the key.
    QDataStream bodyOut(&body, QIODevice::WriteOnly | QIODevice::Append);
    bodyOut << payload;
    QByteArray frame;
    QDataStream frameOut(&frame, QIODevice::WriteOnly);
    // The word counts the body and not itself: a body of 108 bytes makes a frame of 112.
    frameOut << qint32(body.size());
    return frame + body;
}

// The reader as it reads field by field with QDataStream on the device: what the
// reader must match byte for byte, on damaged input too.
std::vector<Collected> referenceRead(QIODevice *device)
{
    std::vector<Collected> out;
    QDataStream in(device);
    for (;;) {
        // QDataStream keeps its first error until it is reset, so a frame cut short would
        // otherwise leave its status to the frames after it.
        in.resetStatus();
        // The length word outlives the call as a property of the device, because its four bytes
        // are already consumed when the body is late. An unset property converts to 0, which means
        // that a length word is still to be read.
        qint32 pending = device->property("blockSize").toInt();
        if (pending == 0) {
            // With one to three bytes there, nothing is consumed; they wait in the device for the
            // rest of the word.
            if (device->bytesAvailable() < 4)
                return out;
            in >> pending;
            device->setProperty("blockSize", pending);
        }
        // A zero or negative length passes the first test even with nothing behind it. atEnd()
        // stops that case, which would otherwise deliver an empty message before its body has
        // arrived.
        if (device->bytesAvailable() < pending || in.atEnd())
            return out;
        QString key;
        QByteArray payload;
        in >> key >> payload;
        // Clearing the length makes the next round read a new length word. The key was read just
        // to get past it and is compared with nothing; how many bytes the frame took followed from
        // the key's and payload's own lengths, not from the frame's.
        device->setProperty("blockSize", 0);
        OrvIPCData m(payload, nullptr);
        out.push_back({m.type, m.id, m.content});
    }
}

// Gives the length of the frame the device is waiting for. 0 has two meanings: no length word has
// been read, or the word that was read is itself 0.
int pendingLength(const QIODevice &device)
{
    return device.property("blockSize").toInt();
}

} // namespace

// Slots ending in _data supply the rows for the test of the same name, and QFETCH reads a row's
// columns by name and exact type. The class has no fields, so tests pass nothing on to each other;
// those that read make their own devices. read() is exercised through a callback, decode() through
// a queue, a state object and an optional limit.
class tst_Frame : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void workedExample();
    void inPieces_data();
    void inPieces();
    void severalFramesInOneRead();
    void foreignKey_data();
    void foreignKey();
    void lengthWordSemantics_data();
    void lengthWordSemantics();
    void innerLengthsLongerThanData();
    void separateStatePerDevice();
    void stopsWhenAsked();
    void noDevice();
    void randomPiecesAndGarbage();
    void damagedStreamsReadAsByStream_data();
    void damagedStreamsReadAsByStream();
    void headAndTextMakeTheFrame_data();
    void headAndTextMakeTheFrame();
    void lengthWordSweep_data();
    void lengthWordSweep();
    void bodiesUnderLimit_data();
    void bodiesUnderLimit();
    void typesInSequence_data();
    void typesInSequence();
    void largeContentsAsTheyArrive_data();
    void largeContentsAsTheyArrive();
    void largeContentMemoryReused();
};

void tst_Frame::workedExample()
{
    QByteArray expected = QByteArray::fromHex("0000006c" "0000001e");
    // Key text is big-endian UTF-16, so a zero byte comes before each character. This spelling
    // holds for a key whose characters fit in one byte.
    for (QChar c : g_strFrameKey)
        expected += QByteArray(1, '\0') + char(c.unicode());
    // Byte order changes inside the frame. The payload length is big-endian (00000046 is 70),
    // while the lengths and text within the payload are little-endian: 0e000000 is 14 bytes for
    // the seven characters of "default", and 06000000 is 6 bytes for "abc".
    expected += QByteArray::fromHex(
        "00000046"
        "0e000000" "640065006600610075006c007400"
        "26000000" "7b30313233343536372d383961622d636465662d303132332d3435363738396162636465667d"
        "06000000" "610062006300");
    // 4 for the length word, 4 + 30 for the key, 4 + 70 for the payload. Checking the expectation
    // itself first shows a changed key length before the bytes are compared.
    QCOMPARE(expected.size(), 112);
    QCOMPARE(OrvIPCFrame::build(exampleMessage()).toHex(), expected.toHex());

    // appending to a batch writes the same bytes behind what is there
    QByteArray batch("xy");
    OrvIPCFrame::append(batch, exampleMessage());
    OrvIPCFrame::append(batch, exampleMessage());
    QCOMPARE(batch.toHex(), (QByteArray("xy") + expected + expected).toHex());
}

void tst_Frame::inPieces_data()
{
    QTest::addColumn<QList<int>>("cuts");          // sizes of the pieces but the last
    QTest::addColumn<QList<int>>("delivered");     // messages seen after each piece
    QTest::addColumn<QList<int>>("pending");       // "blockSize" after each piece

    // Both result lists have one entry more than the cuts, for the last piece that carries the
    // rest.
    QTest::newRow("whole") << QList<int>{} << QList<int>{1} << QList<int>{0};
    QTest::newRow("3 then rest") << QList<int>{3} << QList<int>{0, 1} << QList<int>{0, 0};
    // Four bytes complete the length word, which is consumed and remembered as 108. Three bytes,
    // as in the row above, leave the pending length at 0.
    QTest::newRow("4 then rest") << QList<int>{4} << QList<int>{0, 1} << QList<int>{108, 0};
    QTest::newRow("key split") << QList<int>{4, 20} << QList<int>{0, 0, 1} << QList<int>{108, 108, 0};
    // 111 bytes are the length word and 107 of the 108 body bytes, so nothing may be delivered
    // until the last byte comes.
    QTest::newRow("one byte short") << QList<int>{111} << QList<int>{0, 1} << QList<int>{108, 0};
}

void tst_Frame::inPieces()
{
    QFETCH(QList<int>, cuts);
    QFETCH(QList<int>, delivered);
    QFETCH(QList<int>, pending);

    const QByteArray frame = OrvIPCFrame::build(exampleMessage());
    FeedDevice device;
    int offset = 0;
    int total = 0;
    // Runs once more than there are cuts. For cuts {4, 20} the pieces are 4, 20 and the remaining
    // 88 bytes.
    for (int i = 0; i <= cuts.size(); ++i) {
        const int size = i < cuts.size() ? cuts.at(i) : frame.size() - offset;
        device.feed(frame.mid(offset, size));
        offset += size;
        const auto messages = readAll(&device);
        // The expected counts are running totals, whereas readAll() returns just the messages
        // completed by this piece.
        total += int(messages.size());
        QCOMPARE(total, delivered.at(i));
        QCOMPARE(pendingLength(device), pending.at(i));
        for (const Collected &m : messages) {
            QCOMPARE(m.content, QStringLiteral("abc"));
            QCOMPARE(m.id, exampleMessage().id);
        }
    }
    QCOMPARE(device.bytesAvailable(), 0);
}

void tst_Frame::severalFramesInOneRead()
{
    FeedDevice device;
    OrvIPCData a(QStringLiteral("t"), QStringLiteral("first"));
    // A character outside the BMP takes two UTF-16 units, so a content length counted in
    // characters would come out wrong here.
    OrvIPCData b(QStringLiteral("t"), QString::fromUtf8("second \xf0\x9f\x98\x80"));
    QByteArray bytes = OrvIPCFrame::build(a) + OrvIPCFrame::build(b);
    const QByteArray third = OrvIPCFrame::build(OrvIPCData(QStringLiteral("t"), QStringLiteral("third")));
    // Ten bytes of the third frame are its length word and six body bytes: enough to start the
    // frame, not to finish it.
    device.feed(bytes + third.left(10));

    const auto messages = readAll(&device);
    QCOMPARE(int(messages.size()), 2);
    QCOMPARE(messages[0].content, a.content);
    QCOMPARE(messages[0].id, a.id);
    QCOMPARE(messages[1].content, b.content);
    // The word is consumed although its frame is incomplete. The second read must resume from this
    // stored length, or it would take body bytes for a new length word.
    QCOMPARE(pendingLength(device), third.size() - 4);

    device.feed(third.mid(10));
    const auto rest = readAll(&device);
    QCOMPARE(int(rest.size()), 1);
    QCOMPARE(rest[0].content, QStringLiteral("third"));
    QCOMPARE(pendingLength(device), 0);
}

// The key fields have other texts and other lengths, including the null marker ffffffff. The
// message must come out the same, because the key is skipped by its own length and not by a fixed
// 34 bytes.
void tst_Frame::foreignKey_data()
{
    QTest::addColumn<QByteArray>("keyField");
    QTest::newRow("other text, same length") << keyBytes(QStringLiteral("ZZZZZZZZZZZZZZZ"));
    QTest::newRow("shorter") << keyBytes(QStringLiteral("k"));
    QTest::newRow("longer") << keyBytes(QString(40, QLatin1Char('q')));
    QTest::newRow("empty") << keyBytes(QLatin1String(""));
    QTest::newRow("null") << keyBytes(QString());
}

void tst_Frame::foreignKey()
{
    QFETCH(QByteArray, keyField);
    FeedDevice device;
    // frameWithKey() computes a fitting length word for each key, so the key is the one thing that
    // differs from a normal frame.
    device.feed(frameWithKey(keyField, exampleMessage().serialization()));
    const auto messages = readAll(&device);
    QCOMPARE(int(messages.size()), 1);
    QCOMPARE(messages[0].content, QStringLiteral("abc"));
    QCOMPARE(device.bytesAvailable(), 0);
}

void tst_Frame::lengthWordSemantics_data()
{
    QTest::addColumn<qint32>("lengthWord");
    QTest::addColumn<bool>("bodyFollows");    // the body is fed in the same piece
    QTest::addColumn<int>("delivered");

    // the length word only decides when to read; the key and payload carry their own
    QTest::newRow("top bit set, body present") << qint32(0x80000000) << true << 1;
    QTest::newRow("top bit set, nothing yet") << qint32(-1) << false << 0;
    QTest::newRow("zero, body present") << qint32(0) << true << 1;
    QTest::newRow("zero, nothing yet") << qint32(0) << false << 0;
    // 108 body bytes are there but 1000 are awaited, so nothing is decoded although the key and
    // the payload are complete.
    QTest::newRow("too large waits") << qint32(1000) << true << 0;
}

void tst_Frame::lengthWordSemantics()
{
    QFETCH(qint32, lengthWord);
    QFETCH(bool, bodyFollows);
    QFETCH(int, delivered);

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << lengthWord;
    // Drops the four bytes of the true length word, so that the one under test takes its place.
    const QByteArray body = OrvIPCFrame::build(exampleMessage()).mid(4);
    FeedDevice device;
    device.feed(bodyFollows ? bytes + body : bytes);
    QCOMPARE(int(readAll(&device).size()), delivered);
    // After a delivery the stored length is cleared. Otherwise it holds the word as it was read,
    // negative values included; for a word of 0 the two cases look alike.
    QCOMPARE(pendingLength(device), delivered ? 0 : int(lengthWord));
}

void tst_Frame::innerLengthsLongerThanData()
{
    // A length word of 1000 waits until 1000 bytes are there, then reads one key and one
    // payload by their own lengths; what follows is the start of the next frame.
    FeedDevice device;
    QByteArray first = OrvIPCFrame::build(exampleMessage());
    qToBigEndian<qint32>(1000, first.data());
    device.feed(first);
    QCOMPARE(int(readAll(&device).size()), 0);
    QByteArray filler;
    // Nine frames of 112 bytes make 1008. Together with the 108 bytes still waiting that is 1116,
    // enough for the awaited 1000.
    while (filler.size() < 1000)
        filler += OrvIPCFrame::build(exampleMessage());
    device.feed(filler);
    const auto messages = readAll(&device);
    // The first frame takes its own 108 bytes, not 1000, which leaves the filler starting exactly
    // at a frame: 1 + 1008 / 112 = 10 messages.
    QCOMPARE(int(messages.size()), 1 + filler.size() / first.size());

    // a payload length beyond the data: the message comes out empty and is delivered
    FeedDevice shortPayload;
    QByteArray bad = OrvIPCFrame::build(exampleMessage());
    // Offset 38 is the payload's length. It now claims 5000 bytes where 70 follow, while the
    // frame's own length word is still right and lets the read begin.
    qToBigEndian<quint32>(5000, bad.data() + 38);
    shortPayload.feed(bad);
    const auto empty = readAll(&shortPayload);
    QCOMPARE(int(empty.size()), 1);
    QVERIFY(empty[0].type.isEmpty() && empty[0].id.isEmpty() && empty[0].content.isEmpty());
    // The failed payload read uses up what was left, so the bad frame does not leave bytes that
    // would be taken for the next length word.
    QCOMPARE(shortPayload.bytesAvailable(), 0);
    QCOMPARE(pendingLength(shortPayload), 0);
}

// Two unfinished frames are open at the same time. Finishing the first must leave the second's
// stored 108 alone, which a length kept in the reader rather than with the device would not
// ensure.
void tst_Frame::separateStatePerDevice()
{
    const QByteArray frame = OrvIPCFrame::build(exampleMessage());
    FeedDevice one, two;
    one.feed(frame.left(50));
    two.feed(frame.left(60));
    QCOMPARE(int(readAll(&one).size()), 0);
    QCOMPARE(int(readAll(&two).size()), 0);
    one.feed(frame.mid(50));
    QCOMPARE(int(readAll(&one).size()), 1);
    QCOMPARE(pendingLength(one), 0);
    QCOMPARE(pendingLength(two), 108);
    two.feed(frame.mid(60));
    QCOMPARE(int(readAll(&two).size()), 1);
}

void tst_Frame::stopsWhenAsked()
{
    FeedDevice device;
    const QByteArray frame = OrvIPCFrame::build(exampleMessage());
    device.feed(frame + frame + frame);
    int seen = 0;
    // The callback returns true for the first message and false for the second, so the second is
    // still delivered and reading ends after it.
    OrvIPCFrame::read(&device, [&seen](const OrvIPCData &) { return ++seen < 2; });
    QCOMPARE(seen, 2);
    // All 112 bytes of the third frame are left, its length word included: the reader must not
    // look ahead once it is told to stop.
    QCOMPARE(device.bytesAvailable(), frame.size());
    QCOMPARE(int(readAll(&device).size()), 1);
}

void tst_Frame::noDevice()
{
    OrvIPCFrame::read(nullptr, [](const OrvIPCData &) {
        // qFatal() ends the program, so a call of this callback cannot pass unnoticed.
        qFatal("delivered without a device");
        return true;
    });
}

void tst_Frame::randomPiecesAndGarbage()
{
    // Valid streams cut at random places come back whole and in order; random bytes,
    // or valid frames with random bytes flipped, must only never crash (run under the
    // sanitizers in CI).
    QRandomGenerator rng(20261222);
    for (int round = 0; round < 400; ++round) {
        std::vector<Collected> sent;
        QByteArray stream;
        const int count = rng.bounded(1, 8);
        for (int i = 0; i < count; ++i) {
            QString content;
            const int len = rng.bounded(0, 300);
            for (int c = 0; c < len; ++c)
                content += QChar(ushort(rng.bounded(1, 0xd7ff)));
            OrvIPCData m(QString::number(i), content);
            sent.push_back({m.type, m.id, m.content});
            stream += OrvIPCFrame::build(m);
        }
        // Odd rounds are damaged and even ones intact, 200 of each. Every other damaged round also
        // gets 1 to 63 bytes of one repeated value at its end.
        const bool corrupt = round % 2 == 1;
        if (corrupt) {
            for (int flips = rng.bounded(1, 6); flips > 0; --flips)
                stream[rng.bounded(stream.size())] = char(rng.bounded(256));
            if (round % 4 == 3)
                stream += QByteArray(rng.bounded(1, 64), char(rng.bounded(256)));
        }

        FeedDevice device;
        std::vector<Collected> got;
        int offset = 0;
        while (offset < stream.size()) {
            const int piece = qMin(stream.size() - offset, rng.bounded(1, 200));
            device.feed(stream.mid(offset, piece));
            offset += piece;
            const auto part = readAll(&device);
            got.insert(got.end(), part.begin(), part.end());
        }
        // After damage, frame borders may have shifted, so there is nothing to compare the
        // messages with; getting here is the whole check.
        if (corrupt)
            continue;
        QCOMPARE(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            QCOMPARE(got[i].type, sent[i].type);
            QCOMPARE(got[i].id, sent[i].id);
            QCOMPARE(got[i].content, sent[i].content);
        }
        QCOMPARE(pendingLength(device), 0);
    }
}

void tst_Frame::damagedStreamsReadAsByStream_data()
{
    // The content is the frame's last field, so both lengths keep the offsets that are aimed at
    // below. The frames come to 112 and 3106 bytes.
    QTest::addColumn<int>("contentLength");
    QTest::newRow("small frames") << 3;
    QTest::newRow("large frames") << 1500;
}

void tst_Frame::damagedStreamsReadAsByStream()
{
    QFETCH(int, contentLength);
    // Frames whose length words disagree with their contents (key or payload longer or
    // shorter, null, odd, top bit set) are read as QDataStream would read them; the
    // fast path for well-formed frames must not change what they decode to.
    QRandomGenerator rng(20261223);
    OrvIPCData base = exampleMessage();
    base.content = QString(contentLength, QLatin1Char('c'));
    const QByteArray good = OrvIPCFrame::build(base);
    for (int round = 0; round < 3000; ++round) {
        QByteArray stream;
        for (int i = rng.bounded(1, 5); i > 0; --i)
            stream += good;
        const int flips = rng.bounded(1, 4);
        for (int f = 0; f < flips; ++f) {
            // aim at the length words: the frame's, the key's, the payload's, the fields'
            static const int targets[] = {0, 1, 2, 3, 4, 7, 38, 41, 42, 60, 102};
            const int frame = rng.bounded(stream.size() / good.size());
            const int at = frame * good.size() + targets[rng.bounded(int(sizeof targets / sizeof *targets))];
            // 0xff is drawn more often than chance would give. In the first byte of a big-endian
            // length it sets the top bit, which makes the frame's word negative.
            stream[at] = char(rng.bounded(4) == 0 ? 0xff : rng.bounded(256));
        }
        FeedDevice device, reference;
        int offset = 0;
        while (offset < stream.size()) {
            const int piece = qMin(stream.size() - offset, rng.bounded(1, 2 * good.size()));
            device.feed(stream.mid(offset, piece));
            // Each reader has its own device with the same bytes, since reading consumes them and
            // changes the stored length.
            reference.feed(stream.mid(offset, piece));
            offset += piece;
            const auto got = readAll(&device);
            const auto expected = referenceRead(&reference);
            QCOMPARE(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i) {
                QCOMPARE(got[i].type, expected[i].type);
                // QString and QByteArray compare null and empty as equal, so a lost null would
                // pass the plain comparison; the same holds for the id and the content.
                QCOMPARE(got[i].type.isNull(), expected[i].type.isNull());
                QCOMPARE(got[i].id, expected[i].id);
                QCOMPARE(got[i].id.isNull(), expected[i].id.isNull());
                QCOMPARE(got[i].content, expected[i].content);
                QCOMPARE(got[i].content.isNull(), expected[i].content.isNull());
            }
            // Compared after every piece, not just at the end: both readers must have consumed the
            // same bytes and be waiting for the same length.
            QCOMPARE(device.bytesAvailable(), reference.bytesAvailable());
            QCOMPARE(pendingLength(device), pendingLength(reference));
        }
    }
}

void tst_Frame::headAndTextMakeTheFrame_data()
{
    QTest::addColumn<QString>("content");
    QTest::newRow("small") << QStringLiteral("abc");
    QTest::newRow("large") << QString(140000, QLatin1Char('z'));
    // Each of the 70000 characters is a surrogate pair, so this content has 140000 units like the
    // row above.
    QTest::newRow("large, non-BMP") << QString::fromUtf8("\xf0\x9f\x98\x80").repeated(70000);
    QTest::newRow("null") << QString();
}

void tst_Frame::headAndTextMakeTheFrame()
{
    // what writeHead() leaves out is the content's UTF-16 as the QString holds it
    QFETCH(QString, content);
    OrvIPCData message = exampleMessage();
    message.content = content;
    const QByteArray frame = OrvIPCFrame::build(message);
    const qint64 size = OrvIPCFrame::frameSize(message.type, message.id, message.content);
    QCOMPARE(size, qint64(frame.size()));
    // As large as the whole frame, because writeHead() may write the text too when it is small;
    // what is unused is cut off afterwards.
    QByteArray head(frame.size(), '\0');
    const qint64 written = OrvIPCFrame::writeHead(head.data(), size, message.type, message.id, message.content);
    QCOMPARE(written, OrvIPCFrame::headSize(size, message.content));
    // The wire text is little-endian, so a QString's memory can stand in for it just on a
    // little-endian host. The check is therefore limited to such hosts and to contents that are
    // clearly large.
    if (content.size() > 100000 && QSysInfo::ByteOrder == QSysInfo::LittleEndian)
        QVERIFY(written < size);   // the text itself is left out
    head.truncate(int(written));
    // Bytes are added from the start of the text, so the result matches only if writeHead() left
    // out the whole text or none of it.
    head += QByteArray(reinterpret_cast<const char *>(content.utf16()), int(size - written));
    QCOMPARE(head.toHex(), frame.toHex());
}

// The worked example's frame with its length word replaced, then a good frame: the
// verdict and what is decoded before it, with a limit of 200 (and of 108, the true
// value) and without one, as it always was read.
void tst_Frame::lengthWordSweep_data()
{
    QTest::addColumn<qint32>("lengthWord");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("verdict");
    const int ok = int(OrvIPCFrame::Verdict::Ok);
    const int tooLarge = int(OrvIPCFrame::Verdict::TooLarge);
    const int malformed = int(OrvIPCFrame::Verdict::Malformed);
    // One length word with two outcomes: message count and verdict under a limit of 200, and the
    // message count without a limit, where the verdict is Ok for all rows.
    struct Row { const char *name; qint32 word; int limited; int limitedVerdict; int unlimited; };
    const Row rows[] = {
        {"-1", -1, 0, malformed, 2},
        {"INT32_MIN", std::numeric_limits<qint32>::min(), 0, malformed, 2},
        {"0", 0, 0, malformed, 2},
        {"7", 7, 0, malformed, 2},
        {"true-3", 105, 0, malformed, 2},
        {"true-2", 106, 0, malformed, 2},
        {"true-1", 107, 0, malformed, 2},
        {"true", 108, 2, ok, 2},
        {"true+1", 109, 0, malformed, 2},
        {"true+2", 110, 0, malformed, 2},
        {"true+3", 111, 0, malformed, 2},
        {"limit", 200, 0, malformed, 2},   // as many bytes follow, but not one frame's
        {"limit+1", 201, 0, tooLarge, 2},
        {"INT32_MAX", std::numeric_limits<qint32>::max(), 0, tooLarge, 0},
    };
    // A limit of 0 stands for no limit. There, 109 still gives two messages, since the inner
    // lengths find the frame's end; under a limit the same word is malformed, because one byte
    // would be left over.
    for (const Row &r : rows) {
        QTest::addRow("%s, limit 200", r.name) << r.word << qint64(200) << r.limited << r.limitedVerdict;
        QTest::addRow("%s, no limit", r.name) << r.word << qint64(0) << r.unlimited << ok;
    }
    QTest::newRow("true, limit = true") << qint32(108) << qint64(108) << 2 << ok;
    // The limit is compared with the length word, which does not count its own four bytes: 108
    // passes a limit of 108 and 109 does not.
    QTest::newRow("true+1, limit = true") << qint32(109) << qint64(108) << 0 << tooLarge;

    // A limit of 2 GiB or more still stops where one QByteArray ends, since the reader
    // takes the frame whole: on Qt 5 a length word just below INT32_MAX is too large as
    // soon as it is read (instead of std::bad_alloc once its bytes are in); Qt 6 waits.
    const qint64 fourGiB = qint64(4) << 30;
    const qint64 largest = qMin<qint64>(OrvIPCCodec::maxByteArraySize, std::numeric_limits<qint32>::max());
    const bool qt5 = QT_VERSION < QT_VERSION_CHECK(6, 0, 0);
    // The largest length that is still accepted. Its bytes are not there, so the reader waits: no
    // message, verdict Ok.
    QTest::newRow("the most a QByteArray holds, limit 4 GiB") << qint32(largest) << fourGiB << 0 << ok;
    QTest::newRow("2 GiB - 16, limit 4 GiB") << qint32(2147483632) << fourGiB << 0 << (qt5 ? tooLarge : ok);
    QTest::newRow("INT32_MAX, limit 4 GiB") << std::numeric_limits<qint32>::max() << fourGiB << 0 << (qt5 ? tooLarge : ok);
}

void tst_Frame::lengthWordSweep()
{
    QFETCH(qint32, lengthWord);
    QFETCH(qint64, limit);
    QFETCH(int, messages);
    QFETCH(int, verdict);
    const QByteArray good = OrvIPCFrame::build(exampleMessage());
    QByteArray first = good;
    qToBigEndian<qint32>(lengthWord, first.data());
    FeedDevice device;
    // 224 bytes in all, so 220 follow the first length word. Words of 200 and 201 thus find enough
    // bytes, and their verdicts come from the checks and not from waiting.
    device.feed(first + good);

    OrvIPCFrame::ReadState scratch;
    std::deque<OrvIPCFrame::Fields> out;
    QCOMPARE(int(OrvIPCFrame::decode(&device, scratch, out, limit)), verdict);
    QCOMPARE(int(out.size()), messages);
    for (const OrvIPCFrame::Fields &f : out) {
        QCOMPARE(f.type, QStringLiteral("default"));
        QCOMPARE(f.content, QStringLiteral("abc"));
    }
    // a reader that waits keeps waiting: asking again decodes nothing more
    if (verdict == int(OrvIPCFrame::Verdict::Ok)) {
        // decode() adds to the queue without clearing it, so an unchanged size shows that no frame
        // was decoded twice.
        QCOMPARE(OrvIPCFrame::decode(&device, scratch, out, limit), OrvIPCFrame::Verdict::Ok);
        QCOMPARE(int(out.size()), messages);
    }
}

// Under a limit, only a key and a payload that fill the length word exactly make a frame;
// the key's text is still not compared with anything.
void tst_Frame::bodiesUnderLimit_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("accepted");
    const QByteArray payload = exampleMessage().serialization();
    QTest::newRow("foreign key of another length") << frameWithKey(keyBytes(QStringLiteral("k")), payload) << true;
    // The smallest body is two null markers of four bytes each, which is the 8 in the length word.
    QTest::newRow("null key, null payload: the smallest frame")
        << QByteArray::fromHex("00000008" "ffffffff" "ffffffff") << true;
    // 4 + 1 + 4 + 4 = 13 fits the length word exactly, so the odd byte count of the UTF-16 key is
    // the sole reason to refuse the frame.
    QTest::newRow("odd key length") << QByteArray::fromHex("0000000d" "00000001" "41" "00000004" "00000000") << false;
    // The key claims 16 bytes where 8 are left in the frame.
    QTest::newRow("key longer than the frame") << QByteArray::fromHex("0000000c" "00000010" "00000004" "00000000") << false;
    // The payload claims 5 bytes where 4 are left.
    QTest::newRow("payload shorter than its length word") << QByteArray::fromHex("0000000c" "ffffffff" "00000005" "00000000") << false;
    // Key and payload take 12 of the 13 bytes, which leaves one that belongs to neither.
    QTest::newRow("bytes after the payload") << QByteArray::fromHex("0000000d" "ffffffff" "00000004" "00000000" "00") << false;
}

void tst_Frame::bodiesUnderLimit()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, accepted);
    FeedDevice device;
    device.feed(frame);
    OrvIPCFrame::ReadState scratch;
    std::deque<OrvIPCFrame::Fields> out;
    // The limit of 1000 is far above these frames, so a refusal comes from their shape and not
    // their size.
    const OrvIPCFrame::Verdict verdict = OrvIPCFrame::decode(&device, scratch, out, 1000);
    QCOMPARE(verdict, accepted ? OrvIPCFrame::Verdict::Ok : OrvIPCFrame::Verdict::Malformed);
    QCOMPARE(int(out.size()), accepted ? 1 : 0);
    if (accepted) {
        // the same fields as without a limit
        FeedDevice plain;
        plain.feed(frame);
        const std::vector<Collected> expected = referenceRead(&plain);
        QCOMPARE(int(expected.size()), 1);
        QCOMPARE(out.front().type, expected.front().type);
        QCOMPARE(out.front().id, expected.front().id);
        QCOMPARE(out.front().content, expected.front().content);
        QCOMPARE(out.front().type.isNull(), expected.front().type.isNull());
    }
}

void tst_Frame::typesInSequence_data()
{
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<qint64>("limit");
    // Neighbours share a length, a beginning or nothing: "bencx" differs from "bench" in its last
    // letter, "ben" is a prefix and "bench!" a longer form. Null and empty sit between repeats, so
    // a type carried over from the frame before would show.
    const QStringList mixed = {QStringLiteral("bench"), QStringLiteral("bench"), QStringLiteral("bencx"),
                               QStringLiteral("ben"), QStringLiteral("bench!"), QString(),
                               QStringLiteral("bench"), QLatin1String(""), QStringLiteral("bench")};
    QTest::newRow("one type repeated") << QStringList{QStringLiteral("bench"), QStringLiteral("bench"), QStringLiteral("bench")} << qint64(0);
    QTest::newRow("types that differ a little") << mixed << qint64(0);
    QTest::newRow("types that differ a little, under a limit") << mixed << qint64(1000);
}

void tst_Frame::typesInSequence()
{
    // each frame's type is its own, whatever the frame before it carried
    QFETCH(QStringList, types);
    QFETCH(qint64, limit);
    FeedDevice device;
    for (const QString &type : qAsConst(types)) {
        OrvIPCData message(QStringLiteral("t"), QStringLiteral("content"));
        // Set on the field directly, so that null and empty types reach build() as they are.
        message.type = type;
        device.feed(OrvIPCFrame::build(message));
    }
    OrvIPCFrame::ReadState scratch;
    std::deque<OrvIPCFrame::Fields> out;
    // All frames are decoded in one call with one state object, so whatever it keeps from one
    // frame meets the next.
    QCOMPARE(OrvIPCFrame::decode(&device, scratch, out, limit), OrvIPCFrame::Verdict::Ok);
    QCOMPARE(int(out.size()), types.size());
    for (int i = 0; i < types.size(); ++i) {
        QCOMPARE(out[size_t(i)].type, types.at(i));
        // Needed beside the comparison above, which takes a null type and an empty one as equal.
        QCOMPARE(out[size_t(i)].type.isNull(), types.at(i).isNull());
        QCOMPARE(out[size_t(i)].content, QStringLiteral("content"));
    }
}

namespace {

// units counts UTF-16 code units, so the text takes twice as many bytes: 300000 units are 600000
// bytes. The string starts uninitialized, and the loop has to write each position before it is
// used.
OrvIPCData largeMessage(const QString &type, const QByteArray &id, int units, ushort seed)
{
    QString content(units, Qt::Uninitialized);
    for (int i = 0; i < units; ++i)
        content[i] = QChar(ushort(seed + i * 7919));   // every code unit, surrogates too
    OrvIPCData message(type, content);
    message.id = id;
    return message;
}

// A large frame whose content's length word says fewer bytes than follow it.
QByteArray frameWithShortContentWord(int units)
{
    QByteArray payload;
    OrvIPCCodec::writeString(payload, QStringLiteral("t"), OrvIPCCodec::LittleEndian);
    OrvIPCCodec::writeBytes(payload, QByteArrayLiteral("id"), OrvIPCCodec::LittleEndian);
    // For 140000 units the word says 279998 while 280000 bytes follow. The surplus lies inside the
    // payload, whose own length is right, so the frame also passes under a limit.
    OrvIPCCodec::writeUInt32(payload, quint32(2 * units - 2), OrvIPCCodec::LittleEndian);
    payload += QByteArray(2 * units, 'y');
    return frameWithKey(keyBytes(g_strFrameKey), payload);
}

} // namespace

// Large contents are read into their strings as they arrive; whatever the pieces, the
// result is what the stream reads to, frames of other shapes among them included.
void tst_Frame::largeContentsAsTheyArrive_data()
{
    QTest::addColumn<int>("piece");
    QTest::addColumn<qint64>("limit");
    // 7 and 4095 are odd, so pieces also end in the middle of a code unit. 1 << 24 is more than
    // the whole stream, which then arrives in one piece.
    for (const int piece : {7, 4095, 65536, 1 << 24}) {
        QTest::addRow("pieces of %d, no limit", piece) << piece << qint64(0);
        // 4 MiB is well above the largest frame here, whose text takes 800000 bytes, so the limit
        // turns on the stricter checks without refusing a frame.
        QTest::addRow("pieces of %d, under a limit", piece) << piece << qint64(4 << 20);
    }
}

void tst_Frame::largeContentsAsTheyArrive()
{
    QFETCH(int, piece);
    QFETCH(qint64, limit);
    QByteArray stream = OrvIPCFrame::build(exampleMessage());
    stream += OrvIPCFrame::build(largeMessage(QStringLiteral("big"), QByteArrayLiteral("{1}"), 300000, 1));
    stream += OrvIPCFrame::build(largeMessage(QString(), QByteArray(), 200000, 2));
    stream += OrvIPCFrame::build(largeMessage(QStringLiteral(""), QByteArrayLiteral(""), 131072, 3));
    // type and id too long to be looked at ahead of the content: read whole
    stream += OrvIPCFrame::build(largeMessage(QString(3000, QLatin1Char('T')), QByteArray(5000, 'i'), 150000, 4));
    stream += frameWithShortContentWord(140000);
    stream += OrvIPCFrame::build(exampleMessage());
    stream += OrvIPCFrame::build(largeMessage(QStringLiteral("big"), QByteArrayLiteral("{2}"), 400000, 5));

    // The reference gets the whole stream at once; its result does not depend on the piece size
    // under test.
    FeedDevice plain;
    plain.feed(stream);
    const std::vector<Collected> expected = referenceRead(&plain);
    QCOMPARE(int(expected.size()), 8);

    FeedDevice device;
    // Kept across the calls: a large frame is spread over many pieces, and what has been taken
    // from the device so far must carry over to the next call.
    OrvIPCFrame::ReadState state;
    std::deque<OrvIPCFrame::Fields> out;
    for (int at = 0; at < stream.size(); at += piece) {
        device.feed(stream.mid(at, piece));
        QCOMPARE(OrvIPCFrame::decode(&device, state, out, limit), OrvIPCFrame::Verdict::Ok);
    }
    QCOMPARE(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        QCOMPARE(out[i].type, expected[i].type);
        QCOMPARE(out[i].type.isNull(), expected[i].type.isNull());
        QCOMPARE(out[i].id, expected[i].id);
        QCOMPARE(out[i].id.isNull(), expected[i].id.isNull());
        // Compared with == and named by index, so that a failure does not print hundreds of
        // thousands of characters.
        QVERIFY2(out[i].content == expected[i].content, qPrintable(QString::number(i)));
    }
    QCOMPARE(device.bytesAvailable(), 0);
    QCOMPARE(pendingLength(device), 0);
}

// The memory of a large content is used again for the next one once nobody holds it,
// and never while somebody does.
void tst_Frame::largeContentMemoryReused()
{
    // The sizes fall from 300000 to 290000 to 280000 units, so a block used before is big enough
    // for the content that follows it.
    const OrvIPCData first = largeMessage(QStringLiteral("big"), QByteArray(), 300000, 1);
    const OrvIPCData second = largeMessage(QStringLiteral("big"), QByteArray(), 290000, 2);
    FeedDevice device;
    OrvIPCFrame::ReadState state;
    std::deque<OrvIPCFrame::Fields> out;

    device.feed(OrvIPCFrame::build(first));
    OrvIPCFrame::decode(&device, state, out);
    QCOMPARE(int(out.size()), 1);
    const QString held = out.front().content;   // the host keeps it
    // Drops the queue's share of the first content, but held still shares its memory, so that
    // block must not be written to again.
    out.clear();
    device.feed(OrvIPCFrame::build(second));
    OrvIPCFrame::decode(&device, state, out);
    QCOMPARE(int(out.size()), 1);
    QVERIFY(held == first.content);
    QVERIFY(out.front().content == second.content);
    // constData() gives the address without detaching, so this compares the blocks in use and not
    // fresh copies.
    QVERIFY(out.front().content.constData() != held.constData());

    // Must come before the next decode: while the queue still shares the second content, its block
    // is not free for the third.
    out.clear();   // nobody holds the second any more
    const OrvIPCData third = largeMessage(QStringLiteral("big"), QByteArray(), 280000, 3);
    device.feed(OrvIPCFrame::build(third));
    OrvIPCFrame::decode(&device, state, out);
    QCOMPARE(int(out.size()), 1);
    // the second's block, which a new string of this size would not have
    QVERIFY(out.front().content.capacity() >= second.content.size());
    QVERIFY(out.front().content == third.content);
    QVERIFY(held == first.content);
}

// The tests feed and read their devices by direct calls, so they need no application object or
// event loop. The moc output is included after the class because Q_OBJECT is used in a .cpp file
// and moc's code needs the definition.
QTEST_APPLESS_MAIN(tst_Frame)
#include "tst_frame.moc"
