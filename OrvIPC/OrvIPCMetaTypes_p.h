// SPDX-License-Identifier: MIT
#ifndef ORVIPCMETATYPES_P_H
#define ORVIPCMETATYPES_P_H

// Registers, under the names their signals spell, every type that a public signal of
// the endpoints carries (their own and those they inherit from Qt's socket classes),
// so that a host can connect any of them with a queued connection, to another thread
// for instance. Qt 5 queues an argument only by a registered name, and drops the
// emission otherwise, with nothing but a warning. Both endpoints' constructors call it;
// any thread, any number of times. Internal.
void orvipcRegisterMetaTypes();

#endif // ORVIPCMETATYPES_P_H
