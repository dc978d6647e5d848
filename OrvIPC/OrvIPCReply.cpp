// SPDX-License-Identifier: MIT
#include "OrvIPCReply.h"
#include "OrvIPCReply_p.h"

#include <QtCore/QTimerEvent>

OrvIPCReply::OrvIPCReply(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<OrvIPCReplyPrivate>(this))
{
}

OrvIPCReply::~OrvIPCReply()
{
    // out of the table first: an answer that comes now is received() instead
    if (d->table)
        OrvIPCPostTable::endRequest(*d->table, d->entry, Aborted, false);
}

bool OrvIPCReply::isFinished() const
{
    return d->outcome != Pending;
}

OrvIPCReply::Outcome OrvIPCReply::outcome() const
{
    return d->outcome;
}

QString OrvIPCReply::content() const
{
    return d->content;
}

QString OrvIPCReply::id() const
{
    return d->id;
}

void OrvIPCReply::abort()
{
    if (d->outcome != Pending)
        return;
    // An outcome decided elsewhere and not yet published (an answer taken on the
    // endpoint's thread, its queued call still to come) gives way: the caller asked
    // for Aborted now.
    if (d->table && !OrvIPCPostTable::endRequest(*d->table, d->entry, Aborted, false)) {
        const std::lock_guard<std::mutex> lock(d->table->mutex);
        d->entry.outcome = Aborted;
    } else if (!d->table) {
        d->entry.outcome = Aborted;
    }
    d->publish();
}

QString OrvIPCReply::outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Pending:
        return QStringLiteral("pending");
    case Answered:
        return QStringLiteral("answered");
    case TimedOut:
        return QStringLiteral("timed out");
    case ConnectionEnded:
        return QStringLiteral("connection ended");
    case Refused:
        return QStringLiteral("refused");
    case Aborted:
        return QStringLiteral("aborted");
    }
    return QString();
}

void OrvIPCReply::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != d->timerId) {
        QObject::timerEvent(event);
        return;
    }
    // an answer already waiting in the inbox ends it instead, in its turn
    if (d->table && OrvIPCPostTable::endRequest(*d->table, d->entry, TimedOut, true)) {
        d->publish();
        return;
    }
    // that answer is on its way: the time limit no longer applies
    killTimer(d->timerId);
    d->timerId = 0;
}

void OrvIPCReply::onEnded()
{
    d->publish();
}

void OrvIPCReplyPrivate::publish()
{
    if (outcome != OrvIPCReply::Pending)
        return;   // a queued call after abort(), or after the channel told us directly
    int ended;
    QString answer;
    {
        // the entry was ended under this lock, perhaps on the endpoint's thread
        std::unique_lock<std::mutex> lock;
        if (table)
            lock = std::unique_lock<std::mutex>(table->mutex);
        ended = entry.outcome;
        if (ended == OrvIPCReply::Answered)
            answer = std::move(entry.reply);
    }
    if (ended == OrvIPCReply::Pending)
        return;
    if (timerId) {
        q->killTimer(timerId);
        timerId = 0;
    }
    outcome = OrvIPCReply::Outcome(ended);
    content = std::move(answer);
    Q_EMIT q->finished();   // last: a slot may delete us
}

void OrvIPCReplyPrivate::publishLater()
{
    QMetaObject::invokeMethod(q, "onEnded", Qt::QueuedConnection);
}
