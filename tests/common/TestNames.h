// SPDX-License-Identifier: MIT
#ifndef ORVIPC_TESTNAMES_H
#define ORVIPC_TESTNAMES_H

#include <QtCore/QCoreApplication>
#include <QtCore/QRandomGenerator>
#include <QtCore/QString>

// A socket name no other test run uses, so that suites can run side by side (ctest -j).
inline QString uniqueSocketName(const char *tag)
{
    return QStringLiteral("orvipc-%1-%2-%3")
        .arg(QLatin1String(tag))
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

#endif // ORVIPC_TESTNAMES_H
