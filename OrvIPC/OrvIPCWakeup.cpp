// SPDX-License-Identifier: MIT
#include "OrvIPCWakeup.h"

#include <QtCore/QEvent>
#include <QtCore/QSocketNotifier>

#if defined(Q_OS_UNIX)
#  include <cerrno>
#  include <cstdint>
#  include <fcntl.h>
#  include <unistd.h>
#  if defined(Q_OS_LINUX)
#    include <sys/eventfd.h>
#  endif
#endif

OrvIPCWakeup::OrvIPCWakeup(QObject *parent)
    : QObject(parent)
{
#if defined(Q_OS_LINUX)
    m_readFd = m_writeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#elif defined(Q_OS_UNIX)
    int fds[2];
    if (::pipe(fds) == 0) {
        for (int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        m_readFd = fds[0];
        m_writeFd = fds[1];
    }
#endif
    if (m_readFd >= 0) {
        m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &OrvIPCWakeup::onActivated);
    }
}

OrvIPCWakeup::~OrvIPCWakeup()
{
    delete m_notifier;
#if defined(Q_OS_UNIX)
    if (m_readFd >= 0)
        ::close(m_readFd);
    if (m_writeFd >= 0 && m_writeFd != m_readFd)
        ::close(m_writeFd);
#endif
}

void OrvIPCWakeup::wake()
{
#if defined(Q_OS_UNIX)
    if (m_writeFd >= 0) {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(m_writeFd, &one, m_writeFd == m_readFd ? sizeof one : 1);
        } while (written < 0 && errno == EINTR);
        // EAGAIN: the counter or the pipe is full, so a wake-up is pending anyway
        return;
    }
#endif
    // no descriptor to signal with (another platform, or out of descriptors)
    QMetaObject::invokeMethod(this, "onActivated", Qt::QueuedConnection);
}

bool OrvIPCWakeup::event(QEvent *event)
{
    // sent on the old thread, before the move; the notifier (our child) moves with us
    if (event->type() == QEvent::ThreadChange)
        Q_EMIT moving();
    return QObject::event(event);
}

void OrvIPCWakeup::onActivated()
{
#if defined(Q_OS_UNIX)
    if (m_readFd >= 0) {
        char buffer[64];
        for (;;) {
            const ssize_t n = ::read(m_readFd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || m_readFd == m_writeFd)
                break;   // drained (an eventfd is drained by one read)
        }
    }
#endif
    Q_EMIT woken();
}
