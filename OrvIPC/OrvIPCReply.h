// SPDX-License-Identifier: MIT
#ifndef ORVIPCREPLY_H
#define ORVIPCREPLY_H

#include <OrvIPC/OrvIPCGlobal.h>

#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>
#include <utility>

class OrvIPCReplyPrivate;

/// The answer to a request(), still to come or come: what post() returns, without
/// waiting for it.
///
/// OrvIPCLocalClient::request() and OrvIPCLocalServer::request() send a message and
/// return one of these at once; finished() is emitted exactly once, from the event loop
/// of the thread that called request(), when the answer has come (the first message
/// back with the same id, which is not emitted as received()), the time is up, the
/// connection has ended, the message could not be sent, or the request was aborted.
/// outcome() tells which, content() holds the answer.
///
/// On the endpoint's own thread finished() takes its place among the endpoint's
/// deliveries: every message that arrived before the answer has been received() by
/// then, and a connection's end is reported by crashed() first. There the reply is a
/// child of the endpoint; requested on another thread it has no parent and is the
/// caller's to delete. Either way deleteLater() from a finished() slot is the usual end.
///
/// Deleting a reply that has not finished aborts it without finished(); its answer, if
/// it comes, is then emitted as received(). A reply lives in the thread that requested
/// it: do not move it to another.
class ORVIPC_EXPORT OrvIPCReply : public QObject
{
    Q_OBJECT

public:
    /// How a request ended, or that it has not yet.
    enum Outcome {
        /// not finished yet
        Pending,
        /// the answer came: content() holds it
        Answered,
        /// no answer came within the time given to request(); one that comes later is
        /// emitted as received()
        TimedOut,
        /// the connection ended before the answer came (or had ended, or never stood,
        /// when the request was made); on the endpoint's thread crashed() came first
        ConnectionEnded,
        /// the message is too large to be sent (a warning says so); nothing went out
        Refused,
        /// abort() was called, or the endpoint was destroyed while the request waited
        Aborted
    };
    Q_ENUM(Outcome)

    /// Aborts a pending request, with no finished(); see the class description.
    ~OrvIPCReply() override;

    /// True once finished() has been emitted.
    bool isFinished() const;
    /// How the request ended; Pending until finished().
    Outcome outcome() const;
    /// The answer's content; empty unless outcome() is Answered.
    QString content() const;
    /// The request's id: the id of the message sent, which its answer carries.
    QString id() const;

    /// Ends a pending request now with Aborted and emits finished() before it returns;
    /// an answer that comes later is emitted as received(). Does nothing once finished.
    void abort();

    /// The outcome as a word or two for logs: "pending", "answered", "timed out",
    /// "connection ended", "refused", "aborted".
    static QString outcomeText(Outcome outcome);

    /// Calls \a f with this reply once it has finished, then deletes the reply
    /// (deleteLater()). \a context bounds it: destroyed first, \a f is not called and the
    /// reply is deleted (aborted, if still pending). Both must live in the thread that
    /// requested the reply; call it there, before that thread's event loop runs again.
    /// \a f takes an OrvIPCReply pointer.
    template <typename Functor>
    void onFinished(const QObject *context, Functor f)
    {
        OrvIPCReply *reply = this;
        QObject::connect(reply, &OrvIPCReply::finished, context, [reply, f = std::move(f)]() mutable {
            f(reply);
            reply->deleteLater();
        });
        // destroyed() runs in the context's thread, which is ours: a direct call
        QObject::connect(context, &QObject::destroyed, reply, &QObject::deleteLater);
    }

Q_SIGNALS:
    /// The request has ended; emitted exactly once, from the event loop of the reply's
    /// thread (never from inside request()); outcome() says how.
    void finished();

protected:
    /// Ends the request with TimedOut when the time given to request() is up.
    void timerEvent(QTimerEvent *event) override;

private Q_SLOTS:
    void onEnded();

private:
    explicit OrvIPCReply(QObject *parent);
    friend class OrvIPCReplyPrivate;
    std::unique_ptr<OrvIPCReplyPrivate> d;
};

#endif // ORVIPCREPLY_H
