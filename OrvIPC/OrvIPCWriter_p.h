// SPDX-License-Identifier: MIT
#ifndef ORVIPCWRITER_P_H
#define ORVIPCWRITER_P_H

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <deque>
#include <utility>

class OrvIPCData;
class OrvIPCSendQueue;
class QLocalSocket;

// What the endpoint's thread puts into its socket, and how much of it the system has
// taken: one message framed and written at once, the batches the sender thread framed,
// and the marks that count messages as handed once their bytes have left the socket's
// buffer. The endpoint's thread only; the send queue it takes batches from and counts
// into is shared with the sender thread and keeps its own lock.
//
// While Qt's buffer for the socket is empty, a write of up to 64 KiB may go straight to
// its descriptor (where the system can be told not to raise SIGPIPE): Qt would only
// buffer it and write it one pass of the event loop later. What the system does not
// take, and everything after it until Qt's buffer is empty again, goes through Qt, so
// the order on the wire holds and Qt reports the errors. A batch always may; a single
// message when the caller says so (the channel allows one per pass of its event loop).
class OrvIPCWriter
{
public:
    explicit OrvIPCWriter(OrvIPCSendQueue &queue) : m_queue(queue) {}

    // Frames data, whose frame takes size bytes, and writes it to socket now; past Qt's
    // buffer only if mayBypass. True when some of it went past.
    bool writeNow(QLocalSocket *socket, const OrvIPCData &data, qint64 size, bool mayBypass);
    // Writes every batch the sender has framed; false when they were kept back because
    // the socket is not open yet (or there is none).
    bool writeFramed(QLocalSocket *socket);
    // Counts as handed what has left socket's buffer since; true when that was any.
    bool updateHanded(QLocalSocket *socket);
    // The socket's buffer went with its connection, and its messages with it.
    void dropMarks();
    // The bytes written past Qt's buffer since the last call: Qt's bytesWritten() never
    // counts them.
    qint64 takeSentPast() { return std::exchange(m_sentPast, 0); }

    // Asks the system for buffers in which a large message crosses in a few writes.
    static void enlargeSocketBuffers(QLocalSocket *socket);

private:
    void noteWritten(qint64 bytes, quint64 messages);
    // Writes what the system takes at once of head and then tail (which may be empty)
    // to the socket's descriptor, if Qt holds nothing for it; returns those bytes.
    qint64 sendPast(QLocalSocket *socket, const char *head, qint64 headBytes, const char *tail,
                    qint64 tailBytes);

    OrvIPCSendQueue &m_queue;
    QByteArray m_frame;   // builds one frame written at once
    // each write's end, in bytes put into this socket, and how many messages it held;
    // m_bytesIn less bytesToWrite() has left the buffer
    struct WriteMark
    {
        qint64 end;
        quint64 messages;
    };
    std::deque<WriteMark> m_marks;
    qint64 m_bytesIn = 0;
    qint64 m_sentPast = 0;
};

#endif // ORVIPCWRITER_P_H
