// SPDX-License-Identifier: MIT
// The payload decoder fed any bytes: it reads exactly what QDataStream reads from them,
// and what it decoded serializes to what QDataStream writes and decodes back to itself.
#include "FuzzCheck.h"

#include "OrvIPCData.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const QByteArray payload(reinterpret_cast<const char *>(data), int(size));

    QString type;
    QByteArray id;
    QString content;
    {
        QDataStream in(payload);
        in.setByteOrder(QDataStream::LittleEndian);
        in >> type >> id >> content;
    }
    const OrvIPCData decoded(payload, nullptr);
    FUZZ_CHECK(sameText(decoded.type, type));
    FUZZ_CHECK(sameBytes(decoded.id, id));
    FUZZ_CHECK(sameText(decoded.content, content));

    QByteArray expected;
    {
        QDataStream out(&expected, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::LittleEndian);
        out << type << id << content;
    }
    const QByteArray again = decoded.serialization();
    FUZZ_CHECK(again == expected);
    const OrvIPCData round(again, nullptr);
    FUZZ_CHECK(sameText(round.type, type));
    FUZZ_CHECK(sameBytes(round.id, id));
    FUZZ_CHECK(sameText(round.content, content));
    return 0;
}
