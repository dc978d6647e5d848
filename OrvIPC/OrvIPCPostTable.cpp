// SPDX-License-Identifier: MIT
#include "OrvIPCPostTable_p.h"

#include "OrvIPCReply_p.h"

#include <QtCore/QEventLoop>

#include <chrono>

OrvIPCPostTable::OrvIPCPostTable()
    : m_lock(std::make_shared<Lock>())
    , m_mutex(m_lock->mutex)
{
    m_lock->table = this;
}

OrvIPCPostTable::~OrvIPCPostTable()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lock->table = nullptr;
}

void OrvIPCPostTable::add(Post *post)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    post->shadowed = m_posts.value(post->key);
    m_posts.insert(post->key, post);
    m_count.fetch_add(1, std::memory_order_relaxed);
    if (!post->loop) {
        ++m_foreign;
        // a socket that is not connected and not connecting will bring no answer
        if (m_socketDead || m_closed)
            post->done = true;
    }
}

void OrvIPCPostTable::remove(Post *post)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!post->channelGone)
        unlinkLocked(post);
    if (!post->loop) {
        // close() waits for this
        --m_foreign;
        m_done.notify_all();
    }
}

void OrvIPCPostTable::unlinkLocked(Post *post)
{
    // posts on the endpoint's thread nest, but one on another thread (or a reply) may
    // end at any time: take it out of its chain wherever it is
    m_count.fetch_sub(1, std::memory_order_relaxed);
    const auto it = m_posts.find(post->key);
    if (it == m_posts.end())
        return;
    if (it.value() == post) {
        if (post->shadowed)
            it.value() = post->shadowed;
        else
            m_posts.erase(it);
        return;
    }
    for (Post *p = it.value(); p->shadowed; p = p->shadowed) {
        if (p->shadowed == post) {
            p->shadowed = post->shadowed;
            return;
        }
    }
}

void OrvIPCPostTable::endLocked(Post *post)
{
    post->done = true;
    if (post->request)
        post->request->publishLater();
    else if (post->loop)
        post->loop->quit();
    else
        m_done.notify_all();
}

OrvIPCPostTable::Post *OrvIPCPostTable::innermostLocked(const QByteArray &id) const
{
    // an answer goes to the innermost post still waiting under its id, and nowhere else
    for (Post *p = m_posts.value(id); p; p = p->shadowed) {
        if (!p->done)
            return p;
    }
    return nullptr;
}

bool OrvIPCPostTable::answerNow(const QByteArray &id, const QString &content, bool nothingAhead)
{
    if (!isWaiting())
        return false;
    const std::lock_guard<std::mutex> lock(m_mutex);
    Post *p = innermostLocked(id);
    if (!p)
        return false;
    // a reply's finished() is a delivery of its own, so it always takes its turn
    if (p->inOrder && (!nothingAhead || p->request)) {
        p->queued = true;
        return false;   // it takes its turn in the inbox
    }
    p->reply = content;
    p->answered = true;
    if (p->request) {
        unlinkLocked(p);   // a reply lets go of its entry only when it is deleted
        p->outcome = OrvIPCReply::Answered;
    }
    endLocked(p);
    return true;
}

OrvIPCPostTable::Taken OrvIPCPostTable::answer(const QByteArray &id, QString &content)
{
    Taken taken;
    if (!isWaiting())
        return taken;
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (Post *p = m_posts.value(id); p; p = p->shadowed) {
        if (p->done)
            continue;
        taken.taken = true;
        p->answered = true;
        if (p->request) {
            p->reply = std::move(content);
            unlinkLocked(p);
            p->outcome = OrvIPCReply::Answered;
            p->done = true;
            if (p->inOrder)
                taken.reply = p->request;   // its finished() is this delivery
            else
                p->request->publishLater();
            return taken;
        }
        p->reply = content;
        taken.loopPost = p->loop != nullptr;
        endLocked(p);
        return taken;
    }
    return taken;
}

bool OrvIPCPostTable::addRequest(Post *entry)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
        entry->done = true;
        entry->outcome = OrvIPCReply::Aborted;
        return false;
    }
    entry->epoch = m_endsQueued;
    if (m_socketDead) {
        // no connection and none coming: it ends with the end still to be delivered,
        // or at once when there is none
        if (m_endsQueued == m_endsDelivered) {
            entry->done = true;
            entry->outcome = OrvIPCReply::ConnectionEnded;
            return false;
        }
        entry->epoch = m_endsQueued - 1;
    }
    entry->shadowed = m_posts.value(entry->key);
    m_posts.insert(entry->key, entry);
    m_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void OrvIPCPostTable::endRequestLocked(Post *entry, int outcome)
{
    entry->done = true;
    entry->outcome = outcome;
}

bool OrvIPCPostTable::endRequest(Lock &lock, Post &entry, int outcome, bool ifNotQueued)
{
    const std::lock_guard<std::mutex> guard(lock.mutex);
    if (entry.done || (ifNotQueued && entry.queued))
        return false;
    if (lock.table && !entry.channelGone)
        lock.table->unlinkLocked(&entry);
    endRequestLocked(&entry, outcome);
    return true;
}

void OrvIPCPostTable::noteEndQueued(bool socketDead)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_socketDead = socketDead;
    ++m_endsQueued;
}

quint64 OrvIPCPostTable::noteEndDelivered()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_endsDelivered++;
}

QVector<OrvIPCPostTable::Ending> OrvIPCPostTable::endRequests(quint64 end, bool closing)
{
    QVector<Ending> own;
    const std::lock_guard<std::mutex> lock(m_mutex);
    QVector<Post *> others;
    for (Post *head : qAsConst(m_posts)) {
        for (Post *p = head; p; p = p->shadowed) {
            if (!p->request || p->done || (!closing && p->epoch > end))
                continue;
            // the endpoint going ends a request of a connection that had ended as such
            const int outcome = !closing || m_socketDead || p->epoch < m_endsQueued
                ? OrvIPCReply::ConnectionEnded
                : OrvIPCReply::Aborted;
            if (p->inOrder) {
                own.append(Ending{QPointer<OrvIPCReply>(p->request->q), outcome});
            } else {
                p->outcome = outcome;
                others.append(p);
            }
        }
    }
    // not inside the loop above: unlinking changes the hash
    for (Post *p : qAsConst(others)) {
        unlinkLocked(p);
        endLocked(p);
    }
    return own;
}

void OrvIPCPostTable::finish(Which which)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (Post *head : qAsConst(m_posts)) {
        for (Post *p = head; p; p = p->shadowed) {
            if (p->done || p->request)
                continue;   // a request ends with its connection, not with a post
            if ((which == Which::Immediate && p->inOrder) || (which == Which::InOrder && !p->inOrder))
                continue;
            endLocked(p);
        }
    }
}

void OrvIPCPostTable::close()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    for (Post *head : qAsConst(m_posts)) {
        for (Post *p = head; p; p = p->shadowed) {
            p->channelGone = true;
            if (p->done)
                continue;
            if (p->request)
                p->outcome = OrvIPCReply::Aborted;
            endLocked(p);
        }
    }
    m_posts.clear();
    m_count.store(0, std::memory_order_relaxed);
    // a post on another thread still reads its entry and our lock: let it go first
    m_done.wait(lock, [this] { return m_foreign == 0; });
}

void OrvIPCPostTable::setSocketDead(bool dead)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_socketDead = dead;
}

bool OrvIPCPostTable::isDone(const Post &post)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return post.done;
}

void OrvIPCPostTable::expire(Post &post)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!post.done && !post.queued)
        endLocked(&post);
}

void OrvIPCPostTable::waitForeign(Post &post, int msecs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto ended = [&post] { return post.done; };
    if (msecs < 0) {
        m_done.wait(lock, ended);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
        if (!m_done.wait_until(lock, deadline, ended))
            post.done = true;   // timed out: an answer now goes to received()
    }
}
