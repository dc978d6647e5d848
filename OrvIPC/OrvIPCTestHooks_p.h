// SPDX-License-Identifier: MIT
#ifndef ORVIPCTESTHOOKS_P_H
#define ORVIPCTESTHOOKS_P_H

// Points where a test can hold a thread to make a rare interleaving certain. Compiled
// into builds with the tests only, never into an installed library.
#if defined(ORVIPC_TEST_HOOKS)
namespace OrvIPCTestHooks {
// on a thread whose post() has just ended, before it lets go of the channel
extern void (*foreignPostEnded)();
}
#endif

#endif // ORVIPCTESTHOOKS_P_H
