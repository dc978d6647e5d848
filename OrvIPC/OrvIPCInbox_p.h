// SPDX-License-Identifier: MIT
#ifndef ORVIPCINBOX_P_H
#define ORVIPCINBOX_P_H

#include "OrvIPCFrame.h"

#include <atomic>
#include <deque>

// What the peer sent, decoded and not yet delivered, and the ends of connections, in
// the order they arrived. The delivery rule lives here:
//   every entry is delivered once, from the front, and a delivery never starts while
//   another of the same inbox is running (a slot of ours, even one in a nested loop);
//   after the channel moved to another thread, the old thread delivers nothing more.
// The channel's thread only; a move hands the delivery over through the sink.
class OrvIPCInbox
{
public:
    struct Entry
    {
        OrvIPCFrame::Fields fields;
        bool end = false;   // the end of a connection, after all of its messages
    };

    // The channel: what an entry means for the host.
    class Sink
    {
    public:
        enum class After {
            Next,    // go on with the next entry
            Pause,   // a post() waiting in order has ended: let it return first
            Moved,   // the channel has left this thread inside the slot
            Gone,    // the channel was destroyed inside the slot: touch nothing
        };
        virtual After deliverMessage(Entry &entry) = 0;
        virtual After deliverEnd() = 0;
        // a call of deliver() from the event loop of the channel's thread
        virtual void scheduleDelivery() = 0;
        // the channel's new thread takes over the delivery
        virtual void handOverDelivery() = 0;

    protected:
        ~Sink() = default;
    };

    void push(OrvIPCFrame::Fields &&fields);
    void pushEnd();
    bool isEmpty() const { return m_entries.empty(); }
    // an end is waiting behind messages not yet delivered
    bool endPending() const { return m_ends > 0; }
    // a slot of ours runs now: nothing more is delivered until it returns
    bool isDelivering() const { return m_delivering.load(std::memory_order_acquire); }

    // One delivery for what has come so far, not one per message.
    void schedule(Sink &sink);
    void deliver(Sink &sink);
    // the delivery scheduled will not come (the channel moves): the next schedule() counts
    void unschedule() { m_scheduled = false; }

private:
    std::deque<Entry> m_entries;
    int m_ends = 0;
    bool m_scheduled = false;
    // read by the channel's new thread after a move from inside a slot
    std::atomic<bool> m_delivering{false};
};

#endif // ORVIPCINBOX_P_H
