#include "Wemba/Cryptography/KeccakF1600.h"

#include <cstring>

const uint64_t KeccakF1600::_roundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

namespace {
inline uint64_t rotl(uint64_t v, unsigned n)
{
    return n == 0 ? v : (v << n) | (v >> (64 - n));
}

// One round on the 25 lanes a[x + 5y], in place.
inline void round(uint64_t* a, uint64_t rc)
{
    // theta
    const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const uint64_t d0 = c4 ^ rotl(c1, 1);
    const uint64_t d1 = c0 ^ rotl(c2, 1);
    const uint64_t d2 = c1 ^ rotl(c3, 1);
    const uint64_t d3 = c2 ^ rotl(c4, 1);
    const uint64_t d4 = c3 ^ rotl(c0, 1);

    // rho and pi: B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y])
    uint64_t b[25];
    b[0] = a[0] ^ d0;
    b[10] = rotl(a[1] ^ d1, 1);
    b[20] = rotl(a[2] ^ d2, 62);
    b[5] = rotl(a[3] ^ d3, 28);
    b[15] = rotl(a[4] ^ d4, 27);
    b[16] = rotl(a[5] ^ d0, 36);
    b[1] = rotl(a[6] ^ d1, 44);
    b[11] = rotl(a[7] ^ d2, 6);
    b[21] = rotl(a[8] ^ d3, 55);
    b[6] = rotl(a[9] ^ d4, 20);
    b[7] = rotl(a[10] ^ d0, 3);
    b[17] = rotl(a[11] ^ d1, 10);
    b[2] = rotl(a[12] ^ d2, 43);
    b[12] = rotl(a[13] ^ d3, 25);
    b[22] = rotl(a[14] ^ d4, 39);
    b[23] = rotl(a[15] ^ d0, 41);
    b[8] = rotl(a[16] ^ d1, 45);
    b[18] = rotl(a[17] ^ d2, 15);
    b[3] = rotl(a[18] ^ d3, 21);
    b[13] = rotl(a[19] ^ d4, 8);
    b[14] = rotl(a[20] ^ d0, 18);
    b[24] = rotl(a[21] ^ d1, 2);
    b[9] = rotl(a[22] ^ d2, 61);
    b[19] = rotl(a[23] ^ d3, 56);
    b[4] = rotl(a[24] ^ d4, 14);

    // chi
    for (int y = 0; y < 25; y += 5) {
        const uint64_t e0 = b[y], e1 = b[y + 1], e2 = b[y + 2], e3 = b[y + 3], e4 = b[y + 4];
        a[y] = e0 ^ (~e1 & e2);
        a[y + 1] = e1 ^ (~e2 & e3);
        a[y + 2] = e2 ^ (~e3 & e4);
        a[y + 3] = e3 ^ (~e4 & e0);
        a[y + 4] = e4 ^ (~e0 & e1);
    }

    // iota
    a[0] ^= rc;
}
} // namespace

void KeccakF1600::keccup(unsigned char* state, bool allRounds)
{
    // The state is little-endian lanes; on this little-endian platform a copy
    // into words is the identity mapping.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lanes are read as native words");
    uint64_t lanes[25];
    std::memcpy(lanes, state, sizeof lanes);
    for (unsigned i = allRounds ? 0 : 12; i < 24; ++i)
        round(lanes, _roundConstants[i]);
    std::memcpy(state, lanes, sizeof lanes);
}
