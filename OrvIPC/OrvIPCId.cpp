// SPDX-License-Identifier: MIT
#include "OrvIPCId_p.h"

#include <QtCore/QRandomGenerator>

#include <atomic>
#include <cstdint>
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

    void seed()
    {
        registerForkHandler();
        epoch = g_forkEpoch.load(std::memory_order_relaxed);
        do {
            QRandomGenerator::system()->fillRange(s);
        } while ((s[0] | s[1] | s[2] | s[3]) == 0);   // the one state it cannot leave
        seeded = true;
    }

    std::uint64_t next()
    {
        if (!seeded || epoch != g_forkEpoch.load(std::memory_order_relaxed))
            seed();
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

struct HexPairs
{
    char digits[512];
    HexPairs()
    {
        static const char hex[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            digits[2 * i] = hex[i >> 4];
            digits[2 * i + 1] = hex[i & 15];
        }
    }
};

} // namespace

QByteArray OrvIPCId::generate()
{
    std::uint64_t hi = t_generator.next();
    std::uint64_t lo = t_generator.next();
    // RFC 4122: version 4 in the top nibble of byte 6, variant 10xx in byte 8
    hi = (hi & ~std::uint64_t(0xf000)) | std::uint64_t(0x4000);
    lo = (lo & ~(std::uint64_t(0xc0) << 56)) | (std::uint64_t(0x80) << 56);

    // two hex digits per byte from a table; the hyphens stand where QUuid puts them
    static const HexPairs pairs;
    char text[38];
    char *p = text;
    auto put = [&p](std::uint64_t word, int fromByte, int toByte) {
        for (int i = fromByte; i < toByte; ++i) {
            const unsigned byte = unsigned(word >> (56 - 8 * i)) & 0xffu;
            *p++ = pairs.digits[2 * byte];
            *p++ = pairs.digits[2 * byte + 1];
        }
    };
    *p++ = '{';
    put(hi, 0, 4);
    *p++ = '-';
    put(hi, 4, 6);
    *p++ = '-';
    put(hi, 6, 8);
    *p++ = '-';
    put(lo, 0, 2);
    *p++ = '-';
    put(lo, 2, 8);
    *p = '}';
    return QByteArray(text, int(sizeof text));
}
