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
// a large content goes to the socket in writes of this size: the socket's buffer then takes
// it in blocks the allocator hands out again, not one fresh block of the whole text per
// message, whose pages fault in on both sides every time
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
    socket->write(p, headSize);
    // a large content goes to the socket's buffer from the text itself, piece by piece
    if (headSize < size) {
        const char *text = reinterpret_cast<const char *>(data.content.utf16());
        for (qint64 left = size - headSize; left > 0;) {
            const qint64 piece = qMin<qint64>(left, WritePiece);
            socket->write(text, piece);
            text += piece;
            left -= piece;
        }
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
        socket->write(frames);
        noteWritten(frames.size(), messages.value(i));
    }
    return true;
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
