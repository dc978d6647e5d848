// SPDX-License-Identifier: MIT
// The frame reader fed a byte stream cut into pieces, as a socket hands it over. The
// first byte picks what the rest means:
//   0: messages, framed by the writer; the stream of their frames, cut anywhere, decodes
//      to exactly those messages in order, and with a limit to those before the first
//      frame above it, then TooLarge;
//   1: any bytes under a limit; the result is that of a plain reading of the whole
//      stream by the rules of the limit, however it was cut, and no frame above the
//      limit is delivered;
//   2: any bytes, no limit; the reader must only survive and stop.
#include "FuzzCheck.h"

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"

#include "FeedDevice.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtCore/QVariant>
#include <QtCore/QtEndian>

#include <cstring>
#include <deque>
#include <vector>

namespace {

using Fields = OrvIPCFrame::Fields;
using Verdict = OrvIPCFrame::Verdict;

struct Outcome
{
    std::deque<Fields> messages;
    Verdict verdict = Verdict::Ok;
};

// Piece sizes from 1 byte to 32 KiB, one control byte each; the rest in one piece.
int nextPiece(FuzzInput &cuts, int left)
{
    if (cuts.empty())
        return left;
    const uint8_t b = cuts.byte();
    return qMin(left, (1 + (b & 0x3f)) << ((b >> 6) * 3));
}

Outcome decodeInPieces(const QByteArray &stream, FuzzInput &cuts, qint64 limit)
{
    FeedDevice device;
    OrvIPCFrame::ReadState scratch;
    Outcome outcome;
    int at = 0;
    while (at < stream.size()) {
        const int piece = nextPiece(cuts, stream.size() - at);
        device.feed(stream.mid(at, piece));
        at += piece;
        outcome.verdict = OrvIPCFrame::decode(&device, scratch, outcome.messages, limit);
        if (outcome.verdict != Verdict::Ok)
            return outcome;
    }
    // nothing more to decode once everything has been read
    const size_t before = outcome.messages.size();
    FUZZ_CHECK(OrvIPCFrame::decode(&device, scratch, outcome.messages, limit) == Verdict::Ok);
    FUZZ_CHECK(outcome.messages.size() == before);
    return outcome;
}

bool same(const Fields &a, const Fields &b)
{
    return sameText(a.type, b.type) && sameBytes(a.id, b.id) && sameText(a.content, b.content);
}

QString textFrom(FuzzInput &in, int units)
{
    const QByteArray raw = in.bytes(size_t(units) * 2);
    QString text(raw.size() / 2, Qt::Uninitialized);
    std::memcpy(text.data(), raw.constData(), size_t(text.size()) * 2);
    return text;
}

void wellFormed(FuzzInput &in)
{
    const uint8_t limitChoice = in.byte();
    const qint64 limit = limitChoice == 0 ? 0 : OrvIPCFrame::minLength + qint64(in.word());
    const int count = in.byte() % 8;
    std::vector<Fields> sent;
    QByteArray stream;
    for (int i = 0; i < count; ++i) {
        const uint8_t nulls = in.byte();
        Fields f;
        const int typeUnits = in.byte() % 16;
        const int idBytes = in.byte() % 48;
        const int contentUnits = in.word() % 2048;
        f.type = nulls & 1 ? QString() : textFrom(in, typeUnits);
        f.id = nulls & 2 ? QByteArray() : in.bytes(size_t(idBytes));
        f.content = nulls & 4 ? QString() : textFrom(in, contentUnits);
        // fewer bytes than asked for at the end of the input give empty, not null, fields
        if (!(nulls & 1) && f.type.isNull())
            f.type = QLatin1String("");
        if (!(nulls & 2) && f.id.isNull())
            f.id = QByteArray("");
        if (!(nulls & 4) && f.content.isNull())
            f.content = QLatin1String("");
        OrvIPCFrame::append(stream, f.type, f.id, f.content);
        sent.push_back(std::move(f));
    }

    size_t accepted = sent.size();
    if (limit > 0) {
        for (size_t i = 0; i < sent.size(); ++i) {
            const qint64 length = OrvIPCFrame::frameSize(sent[i].type, sent[i].id, sent[i].content) - 4;
            if (length > limit) {
                accepted = i;
                break;
            }
        }
    }
    const Outcome got = decodeInPieces(stream, in, limit);
    FUZZ_CHECK(got.verdict == (accepted < sent.size() ? Verdict::TooLarge : Verdict::Ok));
    FUZZ_CHECK(got.messages.size() == accepted);
    for (size_t i = 0; i < accepted; ++i)
        FUZZ_CHECK(same(got.messages[i], sent[i]));
}

// A plain reading of the whole stream by the rules of a limit, written apart from the
// reader: payloads are decoded by QDataStream.
Outcome readWhole(const QByteArray &stream, qint64 limit)
{
    Outcome outcome;
    const char *p = stream.constData();
    const char *const end = p + stream.size();
    while (end - p >= 4) {
        const qint32 length = qFromBigEndian<qint32>(p);
        p += 4;
        if (length < 8) {
            outcome.verdict = Verdict::Malformed;
            return outcome;
        }
        if (length > limit) {
            outcome.verdict = Verdict::TooLarge;
            return outcome;
        }
        if (end - p < length)
            return outcome;   // still arriving
        const char *const frameEnd = p + length;
        const quint32 keyBytes = qFromBigEndian<quint32>(p);
        p += 4;
        if (keyBytes != 0xffffffffu) {
            if (keyBytes % 2 != 0 || qint64(keyBytes) + 4 > frameEnd - p) {
                outcome.verdict = Verdict::Malformed;
                return outcome;
            }
            p += keyBytes;
        }
        const quint32 payloadBytes = qFromBigEndian<quint32>(p);
        p += 4;
        if (qint64(payloadBytes == 0xffffffffu ? 0 : payloadBytes) != frameEnd - p) {
            outcome.verdict = Verdict::Malformed;
            return outcome;
        }
        FUZZ_CHECK(length <= limit);
        QDataStream fields(QByteArray(p, int(frameEnd - p)));
        fields.setByteOrder(QDataStream::LittleEndian);
        Fields f;
        fields >> f.type >> f.id >> f.content;
        outcome.messages.push_back(std::move(f));
        p = frameEnd;
    }
    return outcome;
}

void anyBytesUnderLimit(FuzzInput &in)
{
    const qint64 limit = OrvIPCFrame::minLength + qint64(in.word());
    const QByteArray cutBytes = in.bytes(in.byte());
    const QByteArray stream = in.rest();
    FuzzInput cutInput(reinterpret_cast<const uint8_t *>(cutBytes.constData()), size_t(cutBytes.size()));
    const Outcome got = decodeInPieces(stream, cutInput, limit);
    const Outcome expected = readWhole(stream, limit);
    FUZZ_CHECK(got.verdict == expected.verdict);
    FUZZ_CHECK(got.messages.size() == expected.messages.size());
    for (size_t i = 0; i < got.messages.size(); ++i)
        FUZZ_CHECK(same(got.messages[i], expected.messages[i]));
}

// Without a limit, any bytes cut anywhere decode to what the plain frame-by-frame reader
// makes of the same pieces, and leave the device as it leaves it; payloads decoded at
// delivery too, whenever that comes (here: some after each piece, some at the end).
void anyBytes(FuzzInput &in)
{
    const QByteArray cutBytes = in.bytes(in.byte());
    const QByteArray stream = in.rest();
    FuzzInput cuts(reinterpret_cast<const uint8_t *>(cutBytes.constData()), size_t(cutBytes.size()));
    FeedDevice decoded, deferred, plain;
    OrvIPCFrame::ReadState state, deferredState;
    std::deque<Fields> got, gotDeferred;
    std::vector<Fields> expected;
    // the fields of the message delivered before, whose memory the next one is decoded
    // into, as the receiver does: copies of their own, so that it can be reused
    Fields spare;
    const auto take = [&spare](Fields &fields) {
        fields.type.swap(spare.type);
        fields.id.swap(spare.id);
        fields.content.swap(spare.content);
        fields.takeRaw();
        const auto own = [](const auto &text) {
            return text.isNull() ? std::decay_t<decltype(text)>() : std::decay_t<decltype(text)>(text.constData(), text.size());
        };
        spare.type = own(fields.type);
        spare.id = own(fields.id);
        spare.content = own(fields.content);
    };
    size_t taken = 0;
    int at = 0;
    while (at < stream.size()) {
        const int piece = nextPiece(cuts, stream.size() - at);
        decoded.feed(stream.mid(at, piece));
        deferred.feed(stream.mid(at, piece));
        plain.feed(stream.mid(at, piece));
        at += piece;
        FUZZ_CHECK(OrvIPCFrame::decode(&decoded, state, got, 0) == Verdict::Ok);
        FUZZ_CHECK(OrvIPCFrame::decode(&deferred, deferredState, gotDeferred, 0, true) == Verdict::Ok);
        OrvIPCFrame::read(&plain, [&expected](const OrvIPCData &m) {
            Fields fields;
            fields.type = m.type;
            fields.id = m.id;
            fields.content = m.content;
            expected.push_back(std::move(fields));
            return true;
        });
        FUZZ_CHECK(got.size() == expected.size());
        FUZZ_CHECK(gotDeferred.size() == expected.size());
        FUZZ_CHECK(decoded.bytesAvailable() == plain.bytesAvailable());
        FUZZ_CHECK(deferred.bytesAvailable() == plain.bytesAvailable());
        FUZZ_CHECK(decoded.property(OrvIPCFrame::blockSizeProperty).toUInt()
                   == plain.property(OrvIPCFrame::blockSizeProperty).toUInt());
        FUZZ_CHECK(deferred.property(OrvIPCFrame::blockSizeProperty).toUInt()
                   == plain.property(OrvIPCFrame::blockSizeProperty).toUInt());
        // the oldest half delivered now, while later batches come into buffers of their own
        for (const size_t upTo = (taken + gotDeferred.size() + 1) / 2; taken < upTo; ++taken) {
            if (gotDeferred[taken].isRaw())
                take(gotDeferred[taken]);
        }
    }
    for (size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(same(got[i], expected[i]));
        if (gotDeferred[i].isRaw())
            take(gotDeferred[i]);
        FUZZ_CHECK(!gotDeferred[i].isRaw() && same(gotDeferred[i], expected[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    FuzzInput in(data, size);
    switch (in.byte() % 3) {
    case 0:
        wellFormed(in);
        break;
    case 1:
        anyBytesUnderLimit(in);
        break;
    default:
        anyBytes(in);
        break;
    }
    return 0;
}
