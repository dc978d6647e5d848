// SPDX-License-Identifier: MIT
#ifndef ORVIPCID_P_H
#define ORVIPCID_P_H

#include <QtCore/QByteArray>

// Message identifiers: the text of a random (version 4) UUID, braced and lower-case, 38
// characters, exactly as QUuid::createUuid().toByteArray() writes one.
//
// QUuid asks the system (or the CPU's hardware generator) for every id, which costs
// microseconds. Ids need to be unique, not secret (only the peer sees them), so each
// thread runs a fast generator of its own, seeded once from the system's and seeded
// anew in a child process after fork(), so that parent and child never share a stream.
namespace OrvIPCId {
QByteArray generate();
}

#endif // ORVIPCID_P_H
