/*
 * Wipes, XORs and compares raw byte ranges and turns POSIX error numbers into text; the functions
 * share no state.
 */
#include "Wemba/Cryptography/ByteFunctions.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string.h>

void clearMemory(void* p, int n)
{
    // A negative n would become a huge size_t in the cast below.
    if (p == nullptr || n <= 0)
        return;
    sodium_memzero(p, static_cast<size_t>(n));
}

void memxor(void* dst, const void* src, size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a;
        uint64_t b;
        // memcpy allows d and s to be unaligned. For n = 19, two words cover 16 bytes and the byte
        // loop does the last 3.
        std::memcpy(&a, d + i, 8);
        std::memcpy(&b, s + i, 8);
        a ^= b;
        std::memcpy(d + i, &a, 8);
    }
    for (; i < n; ++i)
        d[i] ^= s[i];
}

namespace {
// strerror_r comes in two flavours; these overloads pick the text from either.
[[maybe_unused]] const char* errorText(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* errorText(const char* result, const char*)
{
    return result;
}
} // namespace

QString getPosixError(int errnum)
{
    char buffer[256];
    buffer[0] = '\0';
    return QString::fromLocal8Bit(errorText(strerror_r(errnum, buffer, sizeof buffer), buffer));
}

bool constantTimeEquals(const void* a, const void* b, size_t n)
{
    // volatile makes the compiler perform each read, so it cannot leave the loop once a difference
    // is known. For n = 0 the result is true.
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (size_t i = 0; i < n; ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}
