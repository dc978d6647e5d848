// SPDX-License-Identifier: MIT
#ifndef ORVIPC_MIXEDSIZES_H
#define ORVIPC_MIXEDSIZES_H

#include <QtCore/QString>

// Messages of mixed sizes that both processes of a test can make from their index alone:
// mostly small ones, some of 32 KiB, which the system may take in part, and every 30th
// frame larger than the 8 MiB a socket's buffer holds at most here, so that no write
// takes it whole while the reader pauses. Texts beyond Latin-1 and
// surrogate pairs, so that a byte out of place shows.
inline bool mixedIsLarge(int index)
{
    return index % 30 == 29;
}

inline QString mixedContent(int index)
{
    static const QString pattern = QStringLiteral("a\u00e9\u4e2d") + QString::fromUcs4(U"\U0001F600");
    const int chars = mixedIsLarge(index) ? (5 << 20) : index % 10 == 5 ? (16 << 10) : index % 57;
    QString content = QString::number(index) + QLatin1Char(':');
    content.reserve(content.size() + chars);
    for (int i = 0; i < chars; i += pattern.size())
        content += pattern;
    return content;
}

#endif // ORVIPC_MIXEDSIZES_H
