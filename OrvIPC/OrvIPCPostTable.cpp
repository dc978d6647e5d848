// SPDX-License-Identifier: MIT
#include "OrvIPCPostTable_p.h"

#include <QtCore/QEventLoop>

#include <chrono>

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
    if (!post->channelGone) {
        // posts on the endpoint's thread nest, but one on another thread may end at any
        // time: take it out of its chain wherever it is
        m_count.fetch_sub(1, std::memory_order_relaxed);
        const auto it = m_posts.find(post->key);
        if (it != m_posts.end()) {
            if (it.value() == post) {
                if (post->shadowed)
                    it.value() = post->shadowed;
                else
                    m_posts.erase(it);
            } else {
                for (Post *p = it.value(); p->shadowed; p = p->shadowed) {
                    if (p->shadowed == post) {
                        p->shadowed = post->shadowed;
                        break;
                    }
                }
            }
        }
    }
    if (!post->loop) {
        // close() waits for this
        --m_foreign;
        m_done.notify_all();
    }
}

void OrvIPCPostTable::endLocked(Post *post)
{
    post->done = true;
    if (post->loop)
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

void OrvIPCPostTable::answerLocked(Post *post, const QString &content)
{
    post->reply = content;
    post->answered = true;
    endLocked(post);
}

bool OrvIPCPostTable::answerNow(const QByteArray &id, const QString &content, bool nothingAhead)
{
    if (!isWaiting())
        return false;
    const std::lock_guard<std::mutex> lock(m_mutex);
    Post *post = innermostLocked(id);
    if (!post)
        return false;
    if (post->inOrder && !nothingAhead) {
        post->queued = true;
        return false;   // it takes its turn in the inbox
    }
    answerLocked(post, content);
    return true;
}

bool OrvIPCPostTable::answer(const QByteArray &id, const QString &content, bool *loopPost)
{
    if (!isWaiting())
        return false;
    const std::lock_guard<std::mutex> lock(m_mutex);
    Post *post = innermostLocked(id);
    if (!post)
        return false;
    if (loopPost)
        *loopPost = post->loop != nullptr;
    answerLocked(post, content);
    return true;
}

void OrvIPCPostTable::finish(Which which)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (Post *head : qAsConst(m_posts)) {
        for (Post *p = head; p; p = p->shadowed) {
            if (p->done)
                continue;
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
            if (!p->done)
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
