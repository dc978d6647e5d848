// SPDX-License-Identifier: MIT
#ifndef ORVIPC_FEEDDEVICE_H
#define ORVIPC_FEEDDEVICE_H

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>

#include <cstring>

// A sequential device fed by hand, so that a test decides exactly which bytes have
// "arrived" when the reader runs (a QBuffer cannot: it is random access).
class FeedDevice : public QIODevice
{
public:
    FeedDevice() { open(QIODevice::ReadOnly); }
    void feed(const QByteArray &bytes) { m_data += bytes; }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, m_data.size());
        if (n <= 0)
            return 0;
        std::memcpy(data, m_data.constData(), size_t(n));
        m_data.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
};

#endif // ORVIPC_FEEDDEVICE_H
