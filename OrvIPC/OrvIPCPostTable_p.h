// SPDX-License-Identifier: MIT
#ifndef ORVIPCPOSTTABLE_P_H
#define ORVIPCPOSTTABLE_P_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QEventLoop;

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
class OrvIPCPostTable
{
public:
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
    };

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
    // once, or if nothingAhead (no message waits for delivery before this one) even one
    // that waits in order: its turn has come. False when none waits or that post's
    // answer must take its turn in the inbox.
    bool answerNow(const QByteArray &id, const QString &content, bool nothingAhead);
    // At delivery: ends the innermost post waiting under id, of either kind. Returns
    // whether one took it, and in *loopPost whether that one waits in a local loop.
    bool answer(const QByteArray &id, const QString &content, bool *loopPost = nullptr);
    bool isWaiting() const { return m_count.load(std::memory_order_relaxed) != 0; }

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
    void answerLocked(Post *post, const QString &content);
    void endLocked(Post *post);

    mutable std::mutex m_mutex;
    std::condition_variable m_done;     // a post on another thread ended or let go
    QHash<QByteArray, Post *> m_posts;  // innermost first; older ones hang off shadowed
    int m_foreign = 0;                  // posts registered on other threads
    bool m_socketDead = false;
    bool m_closed = false;
    std::atomic<int> m_count{0};        // m_posts' posts, read without the lock
};

#endif // ORVIPCPOSTTABLE_P_H
