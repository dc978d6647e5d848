// SPDX-License-Identifier: MIT
#ifndef ORVIPCRUNNABLE_H
#define ORVIPCRUNNABLE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class OrvIPCData;

// One queued send: a copy of the message taken on the caller's thread, turned into its
// frame later on the sender thread. A plain value holder rather than a QObject, since
// one is made for every message sent.
class OrvIPCRunnable
{
public:
    explicit OrvIPCRunnable(const OrvIPCData &message);

    // Appends this message's frame to out.
    void run(QByteArray &out) const;

private:
    QString m_type;
    QByteArray m_id;
    QString m_content;
};

#endif // ORVIPCRUNNABLE_H
