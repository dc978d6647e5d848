// SPDX-License-Identifier: MIT
#ifndef ORVIPC_DIGEST_H
#define ORVIPC_DIGEST_H

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QString>

// What the peer's "digest" command hashes of each message: its content's UTF-16 code
// units as they are in memory, then a newline, so that a test can check many large
// contents, in order, with one line of the peer's transcript.
inline void addToDigest(QCryptographicHash &digest, const QString &content)
{
    digest.addData(QByteArray::fromRawData(reinterpret_cast<const char *>(content.utf16()), 2 * content.size()));
    digest.addData(QByteArrayLiteral("\n"));
}

// A large content whose every code unit depends on its place and on seed (surrogates and
// all), so that a piece lost, doubled or swapped shows in the digest.
inline QString patternedText(int units, int seed)
{
    QString text(units, Qt::Uninitialized);
    for (int i = 0; i < units; ++i)
        text[i] = QChar(ushort(seed * 131 + i * 7));
    return text;
}

#endif // ORVIPC_DIGEST_H
