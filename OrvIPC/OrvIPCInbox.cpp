// SPDX-License-Identifier: MIT
#include "OrvIPCInbox_p.h"

void OrvIPCInbox::push(OrvIPCFrame::Fields &&fields)
{
    Entry entry;
    entry.fields = std::move(fields);
    m_entries.push_back(std::move(entry));
}

void OrvIPCInbox::pushEnd()
{
    Entry entry;
    entry.end = true;
    m_entries.push_back(std::move(entry));
    ++m_ends;
}

void OrvIPCInbox::schedule(Sink &sink)
{
    if (m_scheduled || m_entries.empty())
        return;
    m_scheduled = true;
    sink.scheduleDelivery();
}

void OrvIPCInbox::deliver(Sink &sink)
{
    // what arrives from here on needs a call of its own
    m_scheduled = false;
    // a slot of ours is below us on the stack, in a nested loop: its own delivery goes
    // on when it returns, so received() is never re-entered and nesting stays bounded
    if (m_delivering.load(std::memory_order_acquire))
        return;
    m_delivering.store(true, std::memory_order_relaxed);
    while (!m_entries.empty()) {
        // taken out before delivery: the slot may destroy us or move us away
        Entry entry = std::move(m_entries.front());
        m_entries.pop_front();
        if (entry.end)
            --m_ends;
        switch (entry.end ? sink.deliverEnd() : sink.deliverMessage(entry)) {
        case Sink::After::Next:
            continue;
        case Sink::After::Pause:
            m_delivering.store(false, std::memory_order_relaxed);
            schedule(sink);
            return;
        case Sink::After::Moved:
            // the new thread may be pushing already: leave everything to it
            m_delivering.store(false, std::memory_order_release);
            sink.handOverDelivery();
            return;
        case Sink::After::Gone:
            return;
        }
    }
    m_delivering.store(false, std::memory_order_relaxed);
}
