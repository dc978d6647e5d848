// SPDX-License-Identifier: MIT
#ifndef ORVIPCWAKEUP_H
#define ORVIPCWAKEUP_H

#include <QtCore/QObject>

class QSocketNotifier;

// Wakes the thread that owns this object from any other thread: wake() may be called
// anywhere, woken() is emitted on the owner's thread. On Unix it is an eventfd (or a
// pipe) watched by a QSocketNotifier, so the hand-over allocates nothing and shares no
// Qt data between the threads (Qt's posted-event queue would be both, and invisible to
// ThreadSanitizer). Wake-ups coalesce: several wake() calls may yield one woken().
// Moved to another thread (with its parent), it reports moving() on the old thread just
// before, and from then on wakes the new one.
class OrvIPCWakeup : public QObject
{
    Q_OBJECT

public:
    explicit OrvIPCWakeup(QObject *parent);
    ~OrvIPCWakeup() override;

    void wake();

Q_SIGNALS:
    void woken();
    void moving();

protected:
    bool event(QEvent *event) override;

private Q_SLOTS:
    void onActivated();

private:
    int m_readFd = -1;
    int m_writeFd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

#endif // ORVIPCWAKEUP_H
