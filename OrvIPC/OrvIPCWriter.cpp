// SPDX-License-Identifier: MIT
#include "OrvIPCWriter_p.h"

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"
#include "OrvIPCSendQueue_p.h"

#include <QtNetwork/QLocalSocket>

#if defined(Q_OS_UNIX)
#  include <sys/socket.h>
#endif

namespace {
// the frame buffer keeps the largest head written up to this size, sparing the allocator
// a large block (and its page faults) for every message
constexpr int KeptFrame = 4 << 20;
// a large content goes to the socket in writes of this size, and the socket's buffer is
// topped up to it as the system takes what it holds: the buffer's blocks are handed out
// again by the allocator, not one fresh block of the whole text per message
constexpr qint64 WritePiece = 1 << 20;
// what the system is asked to buffer per direction (it caps the request at its own
// limit): a large message then crosses in a few writes, not one per default buffer
constexpr int SocketBuffer = 4 << 20;
}

void OrvIPCWriter::writeNow(QLocalSocket *socket, const OrvIPCData &data, qint64 size)
{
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
    if (m_unfed.empty()) {
        socket->write(p, headSize);
    } else {
        Unfed bytes;
        bytes.bytes = head.isNull() ? QByteArray(p, int(headSize)) : head;
        keep(std::move(bytes));
    }
    // a large content follows from the text itself, as the socket takes it
    if (headSize < size) {
        Unfed text;
        text.text = data.content;
        text.left = size - headSize;
        keep(std::move(text));
        feed(socket);
    }
    noteWritten(size, 1);
}

bool OrvIPCWriter::writeFramed(QLocalSocket *socket)
{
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
        if (m_unfed.empty()) {
            socket->write(frames);
        } else {
            Unfed bytes;
            bytes.bytes = frames;
            keep(std::move(bytes));   // behind a large content still going out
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

void OrvIPCWriter::feed(QLocalSocket *socket)
{
    // one piece beyond what the socket still holds: it never runs dry between two
    // bytesWritten() while a content goes out
    while (!m_unfed.empty() && socket->bytesToWrite() < WritePiece) {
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
    if (!socket || !socket->isOpen())
        return;
    while (!m_unfed.empty()) {
        const Unfed &piece = m_unfed.front();
        if (piece.text.isNull())
            socket->write(piece.bytes);
        else
            socket->write(reinterpret_cast<const char *>(piece.text.utf16()) + piece.at, piece.left);
        m_unfedBytes -= piece.left;
        m_unfed.pop_front();
    }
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
    const qint64 out = m_bytesIn - m_unfedBytes - socket->bytesToWrite();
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
