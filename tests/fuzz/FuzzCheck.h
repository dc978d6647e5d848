// SPDX-License-Identifier: MIT
#ifndef ORVIPC_FUZZCHECK_H
#define ORVIPC_FUZZCHECK_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// An invariant broken is a finding: say which, and abort so that the fuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// Equal and of the same kind: a null text is not an empty one.
inline bool sameText(const QString &a, const QString &b) { return a.isNull() == b.isNull() && a == b; }
inline bool sameBytes(const QByteArray &a, const QByteArray &b) { return a.isNull() == b.isNull() && a == b; }

// Takes the fuzzer's bytes front to back; once they run out, every value is 0.
class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t word() { return uint16_t(byte() << 8 | byte()); }
    QByteArray bytes(size_t n)
    {
        n = n < m_size - m_pos ? n : m_size - m_pos;
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), int(n));
        m_pos += n;
        return out;
    }
    QByteArray rest() { return bytes(m_size - m_pos); }
    bool empty() const { return m_pos >= m_size; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

#endif // ORVIPC_FUZZCHECK_H
