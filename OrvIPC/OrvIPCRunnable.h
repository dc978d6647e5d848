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

    // Size of this message's frame, in bytes.
    qint64 frameSize() const { return m_frameSize; }
    // Writes this message's frame, frameSize() bytes, at p.
    void run(char *p) const;
    // Writes the frame at p, or all but the content's text (see OrvIPCFrame::writeHead);
    // returns the bytes written.
    qint64 runHead(char *p) const;
    const QString &content() const { return m_content; }

private:
    QString m_type;
    QByteArray m_id;
    QString m_content;
    qint64 m_frameSize;
};

#endif // ORVIPCRUNNABLE_H
