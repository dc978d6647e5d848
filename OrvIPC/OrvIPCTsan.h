// SPDX-License-Identifier: MIT
#ifndef ORVIPCTSAN_H
#define ORVIPCTSAN_H

// ThreadSanitizer cannot see the ordering that uninstrumented Qt code provides (QMutex,
// QThread::wait, a posted event, a blocking queued call).
// Where our code relies on such a hand-over, it says so with these two calls: a release
// on the handing side, an acquire on the receiving side, both on the same address.
// Outside a ThreadSanitizer build they compile to nothing.

#if defined(ORVIPC_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace OrvIPCTsan {

inline void acquire(const void *addr)
{
#if defined(ORVIPC_TSAN)
    __tsan_acquire(const_cast<void *>(addr));
#else
    (void)addr;
#endif
}

inline void release(const void *addr)
{
#if defined(ORVIPC_TSAN)
    __tsan_release(const_cast<void *>(addr));
#else
    (void)addr;
#endif
}

} // namespace OrvIPCTsan

#endif // ORVIPCTSAN_H
