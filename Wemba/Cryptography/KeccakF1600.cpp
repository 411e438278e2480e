/*
 * Runs the Keccak-f[1600] permutation on a 200-byte state owned by the caller, either once in
 * place or once after each block of input mixed in. Both entry points take the same path: the
 * bytes are copied into 25 words, the words move into local lanes with six of them inverted,
 * rounds run in pairs that go from lane set A to E and back, and the lanes are turned back and
 * copied out. The inverted form exists only between KECCAK_LOAD and KECCAK_STORE, so callers see
 * plain Keccak bytes before and after a call. Nothing is kept between calls except the constant
 * table.
 */
#include "Wemba/Cryptography/KeccakF1600.h"

#include <cstring>

// Indexed by the absolute round number, so a run that starts at round 12 uses entries 12 to 23,
// not 0 to 11. Each constant goes into lane 0, which is not one of the complemented lanes, and so
// is XORed in unchanged.
const uint64_t KeccakF1600::_roundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

namespace {
// Keccak numbers the bytes of a lane from the least significant one. The plain copies in and out
// of words match that only on a little-endian machine, where the bytes 01 00 00 00 00 00 00 00
// load as 1; elsewhere the digests would come out different.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lanes are read as native words");

// Bits shifted out at the top come back in at the bottom: 0x8000000000000001 rotated by 1 is 0x2 |
// 0x1 = 0x3.
inline uint64_t rotl(uint64_t v, unsigned n)
{
    // n must be 1 to 63: with 0 the right shift would be by 64, which is undefined for a 64-bit
    // value. That is why the round uses A0 ^ d0 directly for the one lane whose rotation is 0.
    return (v << n) | (v >> (64 - n));
}

// The lanes of the state live in 25 local variables A0..A24 (lane x + 5y),
// so that the compiler keeps them in registers; each round reads one set and
// writes the other, two rounds per step.
//
// Lane complementing: the lanes 1, 2, 8, 12, 17 and 20 are held complemented
// between the load and the store. Theta, rho and pi are linear and carry the
// complements through to fixed positions, where chi takes them in; with the
// AND and OR forms below each plane of chi needs one NOT instead of five, and
// its outputs come out complemented at the same six positions again.
//
// One round: theta (column parities C, D[x] = C[x-1] ^ rot(C[x+1], 1)), rho
// and pi (B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y])), chi per plane and
// iota on lane 0.
#define KECCAK_ROUND(A, E, rc)                                    \
    do {                                                          \
        const uint64_t c0 = A##0 ^ A##5 ^ A##10 ^ A##15 ^ A##20;  \
        const uint64_t c1 = A##1 ^ A##6 ^ A##11 ^ A##16 ^ A##21;  \
        const uint64_t c2 = A##2 ^ A##7 ^ A##12 ^ A##17 ^ A##22;  \
        const uint64_t c3 = A##3 ^ A##8 ^ A##13 ^ A##18 ^ A##23;  \
        const uint64_t c4 = A##4 ^ A##9 ^ A##14 ^ A##19 ^ A##24;  \
        const uint64_t d0 = c4 ^ rotl(c1, 1);                     \
        const uint64_t d1 = c0 ^ rotl(c2, 1);                     \
        const uint64_t d2 = c1 ^ rotl(c3, 1);                     \
        const uint64_t d3 = c2 ^ rotl(c4, 1);                     \
        const uint64_t d4 = c3 ^ rotl(c0, 1);                     \
        {                                                         \
            const uint64_t b0 = A##0 ^ d0;                        \
            const uint64_t b1 = rotl(A##6 ^ d1, 44);              \
            const uint64_t b2 = rotl(A##12 ^ d2, 43);             \
            const uint64_t b3 = rotl(A##18 ^ d3, 21);             \
            const uint64_t b4 = rotl(A##24 ^ d4, 14);             \
            E##0 = (b0 ^ (b1 | b2)) ^ (rc);                       \
            E##1 = b1 ^ (~b2 | b3);                               \
            E##2 = b2 ^ (b3 & b4);                                \
            E##3 = b3 ^ (b4 | b0);                                \
            E##4 = b4 ^ (b0 & b1);                                \
        }                                                         \
        {                                                         \
            const uint64_t b0 = rotl(A##3 ^ d3, 28);              \
            const uint64_t b1 = rotl(A##9 ^ d4, 20);              \
            const uint64_t b2 = rotl(A##10 ^ d0, 3);              \
            const uint64_t b3 = rotl(A##16 ^ d1, 45);             \
            const uint64_t b4 = rotl(A##22 ^ d2, 61);             \
            E##5 = b0 ^ (b1 | b2);                                \
            E##6 = b1 ^ (b2 & b3);                                \
            E##7 = b2 ^ (b3 | ~b4);                               \
            E##8 = b3 ^ (b4 | b0);                                \
            E##9 = b4 ^ (b0 & b1);                                \
        }                                                         \
        {                                                         \
            const uint64_t b0 = rotl(A##1 ^ d1, 1);               \
            const uint64_t b1 = rotl(A##7 ^ d2, 6);               \
            const uint64_t b2 = rotl(A##13 ^ d3, 25);             \
            const uint64_t b3 = rotl(A##19 ^ d4, 8);              \
            const uint64_t b4 = rotl(A##20 ^ d0, 18);             \
            E##10 = b0 ^ (b1 | b2);                               \
            E##11 = b1 ^ (b2 & b3);                               \
            E##12 = b2 ^ (~b3 & b4);                              \
            E##13 = ~b3 ^ (b4 | b0);                              \
            E##14 = b4 ^ (b0 & b1);                               \
        }                                                         \
        {                                                         \
            const uint64_t b0 = rotl(A##4 ^ d4, 27);              \
            const uint64_t b1 = rotl(A##5 ^ d0, 36);              \
            const uint64_t b2 = rotl(A##11 ^ d1, 10);             \
            const uint64_t b3 = rotl(A##17 ^ d2, 15);             \
            const uint64_t b4 = rotl(A##23 ^ d3, 56);             \
            E##15 = b0 ^ (b1 & b2);                               \
            E##16 = b1 ^ (b2 | b3);                               \
            E##17 = b2 ^ (~b3 | b4);                              \
            E##18 = ~b3 ^ (b4 & b0);                              \
            E##19 = b4 ^ (b0 | b1);                               \
        }                                                         \
        {                                                         \
            const uint64_t b0 = rotl(A##2 ^ d2, 62);              \
            const uint64_t b1 = rotl(A##8 ^ d3, 55);              \
            const uint64_t b2 = rotl(A##14 ^ d4, 39);             \
            const uint64_t b3 = rotl(A##15 ^ d0, 41);             \
            const uint64_t b4 = rotl(A##21 ^ d1, 2);              \
            E##20 = b0 ^ (~b1 & b2);                              \
            E##21 = ~b1 ^ (b2 | b3);                              \
            E##22 = b2 ^ (b3 & b4);                               \
            E##23 = b3 ^ (b4 | b0);                               \
            E##24 = b4 ^ (b0 & b1);                               \
        }                                                         \
    } while (false)


// Not wrapped in a do block like the other macros, because the variables must stay visible to the
// statements after it. They start uninitialised: KECCAK_LOAD fills set A, and the first round
// writes the whole of set E before the second reads it.
#define KECCAK_DECLARE(P)                                                                                          \
    uint64_t P##0, P##1, P##2, P##3, P##4, P##5, P##6, P##7, P##8, P##9, P##10, P##11, P##12, P##13, P##14, P##15, \
        P##16, P##17, P##18, P##19, P##20, P##21, P##22, P##23, P##24

// The six inverted lanes must be exactly those that the chi forms in KECCAK_ROUND expect and that
// KECCAK_STORE turns back; changing one place alone gives wrong output. A zero word in lane 1 is
// held as 0xffffffffffffffff.
#define KECCAK_LOAD(P, w)                                                                                          \
    do {                                                                                                           \
        P##0 = w[0], P##1 = ~w[1], P##2 = ~w[2], P##3 = w[3], P##4 = w[4];                                          \
        P##5 = w[5], P##6 = w[6], P##7 = w[7], P##8 = ~w[8], P##9 = w[9];                                           \
        P##10 = w[10], P##11 = w[11], P##12 = ~w[12], P##13 = w[13], P##14 = w[14];                                  \
        P##15 = w[15], P##16 = w[16], P##17 = ~w[17], P##18 = w[18], P##19 = w[19];                                  \
        P##20 = ~w[20], P##21 = w[21], P##22 = w[22], P##23 = w[23], P##24 = w[24];                                  \
    } while (false)

// Works after any whole number of rounds, since each round leaves the same six positions
// complemented. It has to be given the set written last, which is A because KECCAK_ROUNDS ends on
// an E to A round.
#define KECCAK_STORE(P, w)                                                                                         \
    do {                                                                                                           \
        w[0] = P##0, w[1] = ~P##1, w[2] = ~P##2, w[3] = P##3, w[4] = P##4;                                          \
        w[5] = P##5, w[6] = P##6, w[7] = P##7, w[8] = ~P##8, w[9] = P##9;                                           \
        w[10] = P##10, w[11] = P##11, w[12] = ~P##12, w[13] = P##13, w[14] = P##14;                                  \
        w[15] = P##15, w[16] = P##16, w[17] = ~P##17, w[18] = P##18, w[19] = P##19;                                  \
        w[20] = ~P##20, w[21] = P##21, w[22] = P##22, w[23] = P##23, w[24] = P##24;                                  \
    } while (false)

// Rounds first..23 (first even) on complemented lanes A.
#define KECCAK_ROUNDS(first)                                                                                       \
    for (unsigned i = (first); i < 24; i += 2) {                                                                   \
        KECCAK_ROUND(A, E, KeccakF1600::roundConstant(i));                                                           \
        KECCAK_ROUND(E, A, KeccakF1600::roundConstant(i + 1));                                                       \
    }

// count is in words, not bytes: 25 reads the 200 bytes of a full state.
inline void loadWords(uint64_t* words, const unsigned char* bytes, unsigned count)
{
    // memcpy rather than a pointer cast, so that bytes may start at any address without breaking
    // alignment or aliasing rules.
    std::memcpy(words, bytes, count * sizeof(uint64_t));
}
} // namespace

// Permutes the 200 bytes at state in place. Without allRounds only the last 12 of the 24 rounds
// run, which is a different function, so both sides of a protocol have to choose the same value.
void KeccakF1600::keccup(unsigned char* state, bool allRounds)
{
    uint64_t w[25];
    loadWords(w, state, 25);
    KECCAK_DECLARE(A);
    KECCAK_DECLARE(E);
    KECCAK_LOAD(A, w);
    // The start must be even because each step does rounds i and i + 1: from 12 there are six
    // steps, the last with i = 22. An odd start would reach i = 23 and read entry 24, past the end
    // of the table.
    KECCAK_ROUNDS(allRounds ? 0 : 12);
    KECCAK_STORE(A, w);
    std::memcpy(state, w, sizeof w);
}

// For each block, XORs rateBytes of data into the front of the state and then runs the full 24
// rounds. The lanes stay in local variables from one block to the next, which saves a load and a
// store per block compared with calling keccup each time. Only whole blocks are taken and no
// padding is added: with a 136-byte rate, 300 bytes give 2 blocks, and the remaining 28 are left
// to the caller.
void KeccakF1600::absorbBlocks(unsigned char* state, const unsigned char* data, size_t blocks)
{
    // With no blocks the state stays as it is; in particular, no permutation is run.
    if (blocks == 0)
        return;
    uint64_t w[25];
    loadWords(w, state, 25);
    KECCAK_DECLARE(A);
    KECCAK_DECLARE(E);
    KECCAK_LOAD(A, w);
    for (; blocks > 0; --blocks, data += rateBytes) {
        uint64_t in[rateBytes / 8];
        // data may be unaligned, so the block is copied to words first. The lines below use in[0]
        // to in[16], which needs a rate of 17 words, or 136 bytes.
        loadWords(in, data, rateBytes / 8);
        // XOR into the held lanes; a complemented lane stays complemented.
        A0 ^= in[0], A1 ^= in[1], A2 ^= in[2], A3 ^= in[3], A4 ^= in[4];
        A5 ^= in[5], A6 ^= in[6], A7 ^= in[7], A8 ^= in[8], A9 ^= in[9];
        A10 ^= in[10], A11 ^= in[11], A12 ^= in[12], A13 ^= in[13], A14 ^= in[14];
        // Input stops at lane 16. Lanes 17 to 24 are the capacity, which data reaches only through
        // the permutation; the strength of the sponge rests on that.
        A15 ^= in[15], A16 ^= in[16];
        // Runs after the last block too, so the state handed back is already permuted. The result
        // is in set A again, where the next block is XORed in.
        KECCAK_ROUNDS(0);
    }
    // The complements are undone once, after the final block, since the loop works on the inverted
    // form throughout.
    KECCAK_STORE(A, w);
    std::memcpy(state, w, sizeof w);
}
