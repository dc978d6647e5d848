// SPDX-License-Identifier: MIT
#ifndef ORVIPCREPLY_P_H
#define ORVIPCREPLY_P_H

#include "OrvIPCReply.h"
#include "OrvIPCPostTable_p.h"

#include <memory>

// A reply's state. Its entry in the channel's post table is guarded by the table's lock,
// which the reply shares, so that it can let go of the entry after the channel has gone;
// the rest belongs to the reply's thread.
class OrvIPCReplyPrivate
{
public:
    explicit OrvIPCReplyPrivate(OrvIPCReply *owner) : q(owner) {}

    static OrvIPCReply *create(QObject *parent) { return new OrvIPCReply(parent); }
    static OrvIPCReplyPrivate *get(OrvIPCReply *reply) { return reply->d.get(); }

    // Takes the outcome from the entry and emits finished(); the reply's thread.
    void publish();
    // Has publish() run from the reply's event loop; any thread (the table calls it
    // under its lock, which keeps the reply alive meanwhile).
    void publishLater();

    OrvIPCReply *const q;
    // -- under table->mutex while registered --
    OrvIPCPostTable::Post entry;
    std::shared_ptr<OrvIPCPostTable::Lock> table;   // null: never registered

    // -- the reply's thread --
    OrvIPCReply::Outcome outcome = OrvIPCReply::Pending;
    QString content;
    QString id;
    int timerId = 0;
};

#endif // ORVIPCREPLY_P_H
