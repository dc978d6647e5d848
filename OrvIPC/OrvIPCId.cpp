// SPDX-License-Identifier: MIT
#include "OrvIPCId_p.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QtEndian>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(Q_OS_UNIX)
#  include <pthread.h>
#endif

namespace {

// bumped in every child process at fork(): a thread whose state is older seeds again
std::atomic<unsigned> g_forkEpoch{0};

void registerForkHandler()
{
#if defined(Q_OS_UNIX)
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(nullptr, nullptr, [] { g_forkEpoch.fetch_add(1, std::memory_order_relaxed); });
    });
#endif
}

// xoshiro256**: 256 bits of state, period 2^256 - 1, far more than any process sends
struct Generator
{
    std::uint64_t s[4] = {0, 0, 0, 0};
    unsigned epoch = 0;
    bool seeded = false;

    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    Q_DECL_COLD_FUNCTION Q_NEVER_INLINE void seed()
    {
        registerForkHandler();
        epoch = g_forkEpoch.load(std::memory_order_relaxed);
        do {
            QRandomGenerator::system()->fillRange(s);
        } while ((s[0] | s[1] | s[2] | s[3]) == 0);   // the one state it cannot leave
        seeded = true;
    }

    // seeded, and for this process
    bool ready() const { return seeded && epoch == g_forkEpoch.load(std::memory_order_relaxed); }

    std::uint64_t next()
    {
        const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

thread_local Generator t_generator;

// The 16 hex digits of word, most significant first: each nibble spread into a byte of
// its own and turned into its digit, all eight bytes at once.
void putHex(std::uint64_t word, char *out)
{
    const auto digits = [](std::uint32_t half) {
        std::uint64_t v = half;
        v = (v | (v << 16)) & 0x0000ffff0000ffffull;
        v = (v | (v << 8)) & 0x00ff00ff00ff00ffull;
        v = (v | (v << 4)) & 0x0f0f0f0f0f0f0f0full;
        // '0' + n, and 'a' - 10 + n where n > 9 (n + 6 carries into bit 4)
        const std::uint64_t letters = ((v + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
        return v + 0x3030303030303030ull + letters * std::uint64_t('a' - '0' - 10);
    };
    qToBigEndian(digits(std::uint32_t(word >> 32)), out);
    qToBigEndian(digits(std::uint32_t(word)), out + 8);
}

} // namespace

QByteArray OrvIPCId::generate()
{
    Generator &generator = t_generator;   // one look-up of this thread's state
    if (Q_UNLIKELY(!generator.ready()))
        generator.seed();
    std::uint64_t hi = generator.next();
    std::uint64_t lo = generator.next();
    // RFC 4122: version 4 in the top nibble of byte 6, variant 10xx in byte 8
    hi = (hi & ~std::uint64_t(0xf000)) | std::uint64_t(0x4000);
    lo = (lo & ~(std::uint64_t(0xc0) << 56)) | (std::uint64_t(0x80) << 56);

    // the hyphens stand where QUuid puts them
    char h[16];
    char l[16];
    putHex(hi, h);
    putHex(lo, l);
    char text[38];
    text[0] = '{';
    std::memcpy(text + 1, h, 8);
    text[9] = '-';
    std::memcpy(text + 10, h + 8, 4);
    text[14] = '-';
    std::memcpy(text + 15, h + 12, 4);
    text[19] = '-';
    std::memcpy(text + 20, l, 4);
    text[24] = '-';
    std::memcpy(text + 25, l + 4, 12);
    text[37] = '}';
    return QByteArray(text, int(sizeof text));
}
