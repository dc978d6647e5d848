// SPDX-License-Identifier: MIT
#ifndef ORVIPCWRITER_P_H
#define ORVIPCWRITER_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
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
// The small messages after it in that pass are held here, framed one behind the other,
// and handed over together when the channel calls writeHeld() at the end of the pass:
// one write for all of them, and none of Qt's work per message.
class OrvIPCWriter
{
public:
    explicit OrvIPCWriter(OrvIPCSendQueue &queue) : m_queue(queue) {}

    enum class Written {
        InSocket,   // in the socket's buffer (or behind a large content)
        Past,       // some of it went straight to the system
        Held,       // held for writeHeld()
    };
    // Frames data, whose frame takes size bytes, and writes it to socket now; past Qt's
    // buffer only if mayBypass, and held if not and it is small.
    Written writeNow(QLocalSocket *socket, const OrvIPCData &data, qint64 size, bool mayBypass);
    bool holdsFrames() const { return !m_held.isEmpty(); }
    // Hands the held frames over: straight to the system while Qt's buffer is empty,
    // what it does not take (or all of them otherwise) into the socket.
    void writeHeld(QLocalSocket *socket);
    // Writes every batch the sender has framed; false when they were kept back because
    // the socket is not open yet (or there is none).
    bool writeFramed(QLocalSocket *socket);
    // Counts as handed what has left socket's buffer since; true when that was any.
    bool updateHanded(QLocalSocket *socket);
    // The socket's buffer went with its connection, and its messages with it.
    void dropMarks();
    // Puts everything that waits behind a large content (see m_unfed) into the socket,
    // as before the socket closes.
    void feedAll(QLocalSocket *socket);
    // Bytes written but not yet in the socket's buffer.
    qint64 unfedBytes() const { return m_unfedBytes + m_held.size(); }
    // The bytes written past Qt's buffer since the last call: Qt's bytesWritten() never
    // counts them.
    qint64 takeSentPast() { return std::exchange(m_sentPast, 0); }

    // Asks the system for buffers in which a large message crosses in a few writes.
    static void enlargeSocketBuffers(QLocalSocket *socket);

private:
    void noteWritten(qint64 bytes, quint64 messages);
    // Writes what the system takes at once of data to the socket's descriptor, if Qt
    // holds nothing for it; returns those bytes.
    qint64 sendPast(QLocalSocket *socket, const char *data, qint64 bytes);

    OrvIPCSendQueue &m_queue;
    QByteArray m_frame;   // builds one frame written at once
    QByteArray m_held;    // frames held for writeHeld(); its memory stays for the next pass
    // each write's end, in bytes put into this socket, and how many messages it held;
    // m_bytesIn less bytesToWrite() has left the buffer
    struct WriteMark
    {
        qint64 end;
        quint64 messages;
    };
    std::deque<WriteMark> m_marks;
    qint64 m_bytesIn = 0;
    // What was written after a large content and the rest of that content, in order, not
    // yet given to the socket: Qt's buffer takes a large content a piece at a time, as
    // the system takes what it holds, instead of a copy of all of it in fresh memory
    // (whose pages fault in for every message). A content is the host's own string.
    struct Unfed
    {
        QByteArray bytes;
        QString text;
        qint64 at = 0;
        qint64 left = 0;
    };
    std::deque<Unfed> m_unfed;
    qint64 m_unfedBytes = 0;
    void keep(Unfed piece);
    // Puts pieces from m_unfed into the socket while its buffer holds less than room;
    // by default one piece beyond what it still holds, so that it never runs dry between
    // two bytesWritten() while a content goes out.
    void feed(QLocalSocket *socket, qint64 room = WritePiece);
    // a large content goes to the socket in writes of this size, and the socket's buffer
    // is topped up to it as the system takes what it holds: the buffer's blocks are handed
    // out again by the allocator, not one fresh block of the whole text per message
    static constexpr qint64 WritePiece = 1 << 20;
    qint64 m_sentPast = 0;
};

#endif // ORVIPCWRITER_P_H
