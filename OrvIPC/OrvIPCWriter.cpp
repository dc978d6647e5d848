// SPDX-License-Identifier: MIT
#include "OrvIPCWriter_p.h"

#include "OrvIPCData.h"
#include "OrvIPCFrame.h"
#include "OrvIPCSendQueue_p.h"

#include <QtNetwork/QLocalSocket>

#if defined(Q_OS_UNIX)
#  include <sys/socket.h>
#  include <sys/uio.h>
#  include <cerrno>
#endif

namespace {
// the frame buffer keeps the largest head written up to this size, sparing the allocator
// a large block (and its page faults) for every message
constexpr int KeptFrame = 4 << 20;
// a large content goes to the socket in writes of this size: the socket's buffer then takes
// it in blocks the allocator hands out again, not one fresh block of the whole text per
// message, whose pages fault in on both sides every time
constexpr qint64 WritePiece = 1 << 20;
// a write up to this size may go straight to the system: for it, waiting for the next
// pass of the event loop is much of its time; a larger one gains nothing, and the reader
// takes it better in Qt's pieces
constexpr qint64 DirectLimit = 64 << 10;
// what the system is asked to buffer per direction (it caps the request at its own
// limit): a large message then crosses in a few writes, not one per default buffer
constexpr int SocketBuffer = 4 << 20;
}

bool OrvIPCWriter::writeNow(QLocalSocket *socket, const OrvIPCData &data, qint64 size, bool mayBypass)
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
    const char *text = headSize < size ? reinterpret_cast<const char *>(data.content.utf16()) : nullptr;
    qint64 sent = mayBypass ? sendPast(socket, p, headSize, text, size - headSize) : 0;
    const bool bypassed = sent > 0;
    if (sent < headSize) {
        socket->write(p + sent, headSize - sent);
        sent = headSize;
    }
    // a large content goes to the socket's buffer from the text itself, piece by piece
    if (sent < size) {
        text += sent - headSize;
        for (qint64 left = size - sent; left > 0;) {
            const qint64 piece = qMin<qint64>(left, WritePiece);
            socket->write(text, piece);
            text += piece;
            left -= piece;
        }
    }
    noteWritten(size, 1);
    return bypassed;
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
        const qint64 sent = sendPast(socket, frames.constData(), frames.size(), nullptr, 0);
        if (sent == 0)
            socket->write(frames);
        else if (sent < frames.size())
            socket->write(frames.constData() + sent, frames.size() - sent);
        noteWritten(frames.size(), messages.value(i));
    }
    return true;
}

qint64 OrvIPCWriter::sendPast(QLocalSocket *socket, const char *head, qint64 headBytes,
                              const char *tail, qint64 tailBytes)
{
#if defined(Q_OS_UNIX) && defined(MSG_NOSIGNAL)
    // Anything in Qt's buffer goes first; a closing socket is left to Qt altogether.
    // bytesToWrite() covers every buffer QLocalSocket keeps, on both majors.
    if (headBytes + tailBytes > DirectLimit || socket->bytesToWrite() != 0
        || socket->state() != QLocalSocket::ConnectedState)
        return 0;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0)
        return 0;
    iovec parts[2];
    parts[0].iov_base = const_cast<char *>(head);
    parts[0].iov_len = size_t(headBytes);
    parts[1].iov_base = const_cast<char *>(tail);
    parts[1].iov_len = size_t(tailBytes);
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = tailBytes > 0 ? 2 : 1;
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // a full buffer or any error: Qt writes it all and reports what goes wrong
    if (sent <= 0)
        return 0;
    m_sentPast += sent;
    return qint64(sent);
#else
    Q_UNUSED(socket)
    Q_UNUSED(head)
    Q_UNUSED(headBytes)
    Q_UNUSED(tail)
    Q_UNUSED(tailBytes)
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
    const qint64 out = m_bytesIn - socket->bytesToWrite();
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
