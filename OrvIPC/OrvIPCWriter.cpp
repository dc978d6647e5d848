// SPDX-License-Identifier: MIT
#include "OrvIPCWriter_p.h"

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"
#include "OrvIPCSendQueue_p.h"

#include <QtNetwork/QLocalSocket>

#include <limits>

#if defined(Q_OS_UNIX)
#  include <sys/socket.h>
#  include <cerrno>
#endif

namespace {
// the frame buffer keeps the largest head written up to this size, sparing the allocator
// a large block (and its page faults) for every message
constexpr int KeptFrame = 4 << 20;
// a write up to this size may go straight to the system: for it, waiting for the next
// pass of the event loop is much of its time; a larger one gains nothing, and the reader
// takes it better in Qt's pieces
constexpr qint64 DirectLimit = 64 << 10;
// what the system is asked to buffer per direction (it caps the request at its own
// limit): a large message then crosses in a few writes, not one per default buffer
constexpr int SocketBuffer = 4 << 20;
}

OrvIPCWriter::Written OrvIPCWriter::writeNow(QLocalSocket *socket, const OrvIPCData &data,
                                             qint64 size, bool mayBypass)
{
    // A small message is held unless it is the pass's first and may go straight out
    // (behind a large content it waits there instead). What is held goes first.
    const bool tryPast = mayBypass && m_held.isEmpty() && m_unfed.empty() && socket->bytesToWrite() == 0;
    if (!tryPast && m_unfed.empty() && size <= DirectLimit) {
        if (m_held.capacity() < int(DirectLimit))
            m_held.reserve(int(DirectLimit));
        const int at = m_held.size();
        m_held.resize(at + int(size));
        OrvIPCFrame::write(m_held.data() + at, size, data.type, data.id, data.content);
        if (at > 0) {
            // they are handed over in one write: one mark counts them all (the last mark
            // is theirs, as whatever else is written hands them over first)
            Q_ASSERT(!m_marks.empty());
            m_bytesIn += size;
            m_marks.back().end = m_bytesIn;
            ++m_marks.back().messages;
        } else {
            noteWritten(size, 1);
        }
        // a long burst goes out a piece at a time, not all at the end of the pass
        if (m_held.size() >= int(DirectLimit))
            writeHeld(socket);
        return m_held.isEmpty() ? Written::InSocket : Written::Held;
    }
    writeHeld(socket);
    const qint64 headSize = OrvIPCFrame::headSize(size, data.content);
    QByteArray head;
    char *p;
    if (headSize <= KeptFrame) {
        if (m_frame.size() < headSize)
            m_frame.resize(int(headSize));
        p = m_frame.data();
    } else {
        head.resize(decltype(head.size())(headSize));
        p = head.data();
    }
    OrvIPCFrame::writeHead(p, size, data.type, data.id, data.content);
    // a large content follows from the text itself, as the socket takes it; it is far
    // above what goes straight to the system
    if (headSize < size) {
        if (m_unfed.empty()) {
            socket->write(p, headSize);
        } else {
            Unfed bytes;
            bytes.bytes = head.isNull() ? QByteArray(p, int(headSize)) : head;
            keep(std::move(bytes));
        }
        Unfed text;
        text.text = data.content;
        text.left = size - headSize;
        keep(std::move(text));
        feed(socket);
        noteWritten(size, 1);
        return Written::InSocket;
    }
    const qint64 sent = mayBypass && m_unfed.empty() ? sendPast(socket, p, size) : 0;
    if (sent < size) {
        if (m_unfed.empty()) {
            socket->write(p + sent, size - sent);
        } else {
            Unfed bytes;
            bytes.bytes = QByteArray(p, int(size));
            keep(std::move(bytes));
        }
    }
    noteWritten(size, 1);
    return sent > 0 ? Written::Past : Written::InSocket;
}

void OrvIPCWriter::writeHeld(QLocalSocket *socket)
{
    if (m_held.isEmpty())
        return;
    const qint64 bytes = m_held.size();
    const qint64 sent = sendPast(socket, m_held.constData(), bytes);
    if (sent < bytes)
        socket->write(m_held.constData() + sent, bytes - sent);
    m_held.resize(0);   // its capacity was reserved: the memory stays
}

bool OrvIPCWriter::writeFramed(QLocalSocket *socket)
{
    // frames are held only while the socket is open, and go ahead of any batch
    if (!m_held.isEmpty() && socket && socket->isOpen())
        writeHeld(socket);
    QList<quint64> messages;
    QList<QByteArray> batches = m_queue.takeFrames(&messages);
    if (batches.isEmpty())
        return true;
    if (!socket || !socket->isOpen()) {
        m_queue.returnFrames(std::move(batches), std::move(messages));   // connected() brings us back
        return false;
    }
    // each batch is one write; Qt keeps a large one as it is instead of copying it
    for (int i = 0; i < batches.size(); ++i) {
        const QByteArray &frames = batches.at(i);
        if (!m_unfed.empty()) {
            Unfed bytes;
            bytes.bytes = frames;
            keep(std::move(bytes));   // behind a large content still going out
        } else {
            const qint64 sent = sendPast(socket, frames.constData(), frames.size());
            if (sent == 0)
                socket->write(frames);
            else if (sent < frames.size())
                socket->write(frames.constData() + sent, frames.size() - sent);
        }
        noteWritten(frames.size(), messages.value(i));
    }
    return true;
}

void OrvIPCWriter::keep(Unfed piece)
{
    if (piece.text.isNull())
        piece.left = piece.bytes.size();
    m_unfedBytes += piece.left;
    m_unfed.push_back(std::move(piece));
}

void OrvIPCWriter::feed(QLocalSocket *socket, qint64 room)
{
    while (!m_unfed.empty() && socket->bytesToWrite() < room) {
        Unfed &piece = m_unfed.front();
        qint64 written;
        if (piece.text.isNull()) {
            written = piece.left;
            socket->write(piece.bytes);
        } else {
            written = qMin<qint64>(piece.left, WritePiece);
            // utf16(), not constData(): it gives a QString::fromRawData() text a copy of its
            // own at the first piece, before the caller of send() may reuse the original
            socket->write(reinterpret_cast<const char *>(piece.text.utf16()) + piece.at, written);
        }
        piece.at += written;
        piece.left -= written;
        m_unfedBytes -= written;
        if (piece.left == 0)
            m_unfed.pop_front();
    }
}

void OrvIPCWriter::feedAll(QLocalSocket *socket)
{
    if (socket && socket->isOpen())
        feed(socket, std::numeric_limits<qint64>::max());
}

qint64 OrvIPCWriter::sendPast(QLocalSocket *socket, const char *data, qint64 bytes)
{
#if defined(Q_OS_UNIX) && defined(MSG_NOSIGNAL)
    // Anything in Qt's buffer goes first; a closing socket is left to Qt altogether.
    // bytesToWrite() covers every buffer QLocalSocket keeps, on both majors.
    if (bytes > DirectLimit || socket->bytesToWrite() != 0
        || socket->state() != QLocalSocket::ConnectedState)
        return 0;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return 0;
    ssize_t sent;
    do {
        sent = ::send(fd, data, size_t(bytes), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // a full buffer or any error: Qt writes it all and reports what goes wrong
    if (sent <= 0)
        return 0;
    m_sentPast += sent;
    return qint64(sent);
#else
    Q_UNUSED(socket)
    Q_UNUSED(data)
    Q_UNUSED(bytes)
    return 0;
#endif
}

void OrvIPCWriter::noteWritten(qint64 bytes, quint64 messages)
{
    m_bytesIn += bytes;
    m_marks.push_back(WriteMark{m_bytesIn, messages});
}

bool OrvIPCWriter::updateHanded(QLocalSocket *socket)
{
    if (!socket || m_marks.empty())
        return false;
    feed(socket);
    const qint64 out = m_bytesIn - unfedBytes() - socket->bytesToWrite();
    quint64 handed = 0;
    while (!m_marks.empty() && m_marks.front().end <= out) {
        handed += m_marks.front().messages;
        m_marks.pop_front();
    }
    if (handed == 0)
        return false;
    m_queue.addHanded(handed);
    return true;
}

void OrvIPCWriter::dropMarks()
{
    quint64 gone = 0;
    for (const WriteMark &mark : m_marks)
        gone += mark.messages;
    m_marks.clear();
    m_bytesIn = 0;
    m_unfed.clear();
    m_unfedBytes = 0;
    m_held.resize(0);
    if (gone)
        m_queue.addHanded(gone);
}

void OrvIPCWriter::enlargeSocketBuffers(QLocalSocket *socket)
{
#if defined(Q_OS_UNIX)
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return;
    const int bytes = SocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
#else
    Q_UNUSED(socket)
#endif
}
