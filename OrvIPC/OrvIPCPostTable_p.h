// SPDX-License-Identifier: MIT
#ifndef ORVIPCPOSTTABLE_P_H
#define ORVIPCPOSTTABLE_P_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class QEventLoop;
class OrvIPCReply;
class OrvIPCReplyPrivate;

// The posts that wait for an answer, by message id. This class owns the post mutex and
// its condition and is the only one that locks them; callers get whole operations.
// Any thread: the endpoint's thread registers and answers, other threads register and
// wait here.
//
// Two kinds of waiting post. One made on the endpoint's thread outside a received()
// slot waits "in order": its answer takes its place in the inbox and ends the post
// when delivery reaches it, so everything the peer sent before the answer has been
// delivered by then. Every other post (made inside a slot, where delivery waits for
// that slot, or on another thread) is answered at once when the answer is decoded.
//
// A request() waits here too, as an entry of its reply. One made on the endpoint's
// thread waits in order, as above (request() never blocks, so a slot does not hold its
// answer back); one made on another thread is answered at decoding, its reply told
// through a queued call. Requests end with the connection they wait on: the end that
// was queued first after they were made (or the one still to be delivered, when the
// connection had ended already).
class OrvIPCPostTable
{
public:
    // The table's lock, shared with the replies, which outlive the channel.
    struct Lock
    {
        std::mutex mutex;
        OrvIPCPostTable *table = nullptr;   // null once the channel is gone
    };

    // One waiting post. It lives on post()'s stack; the table only points at it. Its
    // fields are guarded by the table's mutex.
    struct Post
    {
        QByteArray key;
        QEventLoop *loop = nullptr;   // a post on the endpoint's thread; otherwise the condition
        bool inOrder = false;          // answered from the inbox, in delivery order
        bool queued = false;           // ... and its answer waits there: a timeout no longer ends it
        QString reply;
        Post *shadowed = nullptr;      // a post that waited under the same id before it
        bool done = false;
        bool answered = false;
        bool channelGone = false;
        // a request(): its reply is told instead of a loop or the condition
        OrvIPCReplyPrivate *request = nullptr;
        quint64 epoch = 0;   // ends queued before it: the connection it waits on
        int outcome = 0;     // OrvIPCReply::Outcome, once done
    };

    // A reply that a connection's end or the channel's destruction ends on the
    // endpoint's thread: told by the channel, outside the lock, one at a time.
    struct Ending
    {
        QPointer<OrvIPCReply> reply;
        int outcome;
    };
    // What a delivered message was taken by.
    struct Taken
    {
        bool taken = false;
        bool loopPost = false;                  // a post() waiting in a local loop
        OrvIPCReplyPrivate *reply = nullptr;    // a reply to tell now, on this thread
    };

    OrvIPCPostTable();
    ~OrvIPCPostTable();

    enum class Which {
        Immediate,   // the posts answered at once: a connection's end reaches them now
        InOrder,     // the posts that wait for the end in the inbox
        All,
    };

    // Registered before the message goes out, so that no answer arrives unmatched. A
    // post on another thread that comes while no answer can come is done at once.
    void add(Post *post);
    // Takes it out, and lets the channel's destructor know when a post on another
    // thread has let go.
    void remove(Post *post);

    // At decoding: ends the innermost post waiting under id if it is one answered at
    // once, or if nothingAhead (no message waits for delivery before this one) even a
    // post that waits in order: its turn has come. False when none waits or its answer
    // must take its turn in the inbox (a reply's always does).
    bool answerNow(const QByteArray &id, const QString &content, bool nothingAhead);
    // At delivery: ends the innermost post waiting under id, of either kind.
    Taken answer(const QByteArray &id, QString &content);
    bool isWaiting() const { return m_count.load(std::memory_order_relaxed) != 0; }

    // Registers a request (entry's key, inOrder and request set); any thread. False
    // when it is done at once: entry.outcome says why (the connection has ended and no
    // end is left to deliver, or the channel is going).
    bool addRequest(Post *entry);
    // The reply's thread: ends a request that still waits (a timeout passes over one
    // whose answer waits in the inbox when ifNotQueued). True when this call ended it.
    static bool endRequest(Lock &lock, Post &entry, int outcome, bool ifNotQueued);
    // Endpoint thread: an end was queued (socketDead: the socket is unconnected now),
    // and one was delivered, which returns its number.
    void noteEndQueued(bool socketDead);
    quint64 noteEndDelivered();
    // Endpoint thread: the requests that the delivered end number `end` ends (closing:
    // all of them, the channel is going). Those of other threads are told now; those of
    // this thread are returned, for endRequest() and publish() one by one.
    QVector<Ending> endRequests(quint64 end, bool closing);
    const std::shared_ptr<Lock> &lock() const { return m_lock; }

    // Ends the posts of that kind with the empty text.
    void finish(Which which);
    // The channel is being destroyed: every post ends, and a post that comes later ends
    // at once; returns when no post on another thread still reads the table.
    void close();
    // Attached and unconnected: a post on another thread then ends at once.
    void setSocketDead(bool dead);

    bool isDone(const Post &post);
    // A timed-out post: done, so that a later answer goes to received(); one whose answer
    // already waits in the inbox ends with it instead.
    void expire(Post &post);
    // Blocks a post on another thread until it is done or msecs (negative: no limit)
    // have passed.
    void waitForeign(Post &post, int msecs);

private:
    Post *innermostLocked(const QByteArray &id) const;
    void endLocked(Post *post);
    void unlinkLocked(Post *post);
    static void endRequestLocked(Post *entry, int outcome);

    std::shared_ptr<Lock> m_lock;
    std::mutex &m_mutex;
    std::condition_variable m_done;     // a post on another thread ended or let go
    QHash<QByteArray, Post *> m_posts;  // innermost first; older ones hang off shadowed
    int m_foreign = 0;                  // posts registered on other threads
    bool m_socketDead = false;
    bool m_closed = false;
    quint64 m_endsQueued = 0;      // connection ends queued for delivery so far
    quint64 m_endsDelivered = 0;   // ... and delivered
    std::atomic<int> m_count{0};        // m_posts' posts, read without the lock
};

#endif // ORVIPCPOSTTABLE_P_H
