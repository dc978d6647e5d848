// SPDX-License-Identifier: MIT
#ifndef ORVIPCRUNNABLE_H
#define ORVIPCRUNNABLE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

class OrvIPCData;

// One queued send: a copy of the message taken on the caller's thread, turned into its
// frame later on the sender thread. A plain value, queued by value: one is made for
// every message sent.
class OrvIPCRunnable
{
public:
    explicit OrvIPCRunnable(const OrvIPCData &message);
    // frameSize: OrvIPCFrame::frameSize() of the message, when the caller has it already
    OrvIPCRunnable(const OrvIPCData &message, qint64 frameSize);

    // Size of this message's frame, in bytes.
    qint64 frameSize() const { return m_frameSize; }
    // Writes this message's frame, frameSize() bytes, at p.
    void run(char *p) const;

private:
    QString m_type;
    QByteArray m_id;
    QString m_content;
    qint64 m_frameSize;
};

#endif // ORVIPCRUNNABLE_H
