/*
 * Computes Keccak-256 digests of one or many equally long inputs, keeping several sponge states
 * side by side in vector registers where the processor allows it. A multi-input call takes the
 * cached choice of hasher, cuts the inputs into batches of its width and hands each batch to run,
 * which fills unused lanes and calls the hasher. The hasher XORs block after block into its
 * states, permutes after each one and writes out the first four lanes as digests. Equal lengths
 * are essential, because the states of a batch go through the same number of blocks in step.
 */
#include "Wemba/Cryptography/KeccakLanes.h"

#include "Wemba/Cryptography/KeccakF1600.h"

#include <immintrin.h>

#include <cstring>

// Keccak-f[1600] on 4 or 8 states at once: vector element i of lane variable
// Ak is lane k of state i. Theta, rho, pi, chi and iota are the same as in
// the one-state permutation, applied element-wise (rotations per element);
// the vector units have an and-not (and AVX-512 a three-input logic
// instruction), so chi needs no lane complementing here.

namespace {
// 136 bytes, or 17 lanes of 8. The 32-byte digest is shorter than this, so a single read of the
// state after the last permutation yields all of it.
constexpr size_t rate = KeccakF1600::rateBytes;

// Reads 8 bytes as one lane. The memcpy lets p have any alignment, which matters because whole
// blocks are read in place from the caller's inputs, and the little-endian load of x86 gives the
// byte order that lanes use. The result is signed only because the set intrinsics take long long;
// the bits are unchanged.
inline long long word(const unsigned char* p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The last block of an input: its last length % rate bytes, then the
// padding byte 0x01, and 0x80 in the last byte of the rate.
void finalBlock(unsigned char* block, const unsigned char* input, size_t length)
{
    // Ranges from 0 to 135. For a length of 300 it is 300 - 272 = 28, so bytes 272 to 299 are
    // copied; for a length of 136 it is 0 and the block consists of padding alone.
    const size_t tail = length % rate;
    std::memset(block, 0, rate);
    // With no tail there is nothing to copy, so for an empty input the pointer is not used at all.
    if (tail > 0)
        std::memcpy(block, input + length - tail, tail);
    // tail is at most rate - 1, so this byte always fits, even when the tail nearly fills the
    // block.
    block[tail] ^= 0x01;
    // XOR rather than assignment matters when tail is 135: both padding bytes then fall on the
    // same position, which becomes 0x01 ^ 0x80 = 0x81. An assignment would wipe out the 0x01 and
    // change the digest.
    block[rate - 1] ^= 0x80;
}

// Word w of the current block of each input, one input per vector element.
#define LANES4(w) _mm256_set_epi64x(word(p[3] + 8 * (w)), word(p[2] + 8 * (w)), word(p[1] + 8 * (w)), word(p[0] + 8 * (w)))
// The set intrinsics take the highest element first, so the arguments run from p[7] down to p[0]
// and input i lands in element i. The unpacking of the digests relies on that order. The macro
// reads the array p of the scope it is used in; LANES8(3), for example, gathers bytes 24 to 31 of
// the eight current blocks.
#define LANES8(w)                                                                                                 \
    _mm512_set_epi64(word(p[7] + 8 * (w)), word(p[6] + 8 * (w)), word(p[5] + 8 * (w)), word(p[4] + 8 * (w)),     \
                     word(p[3] + 8 * (w)), word(p[2] + 8 * (w)), word(p[1] + 8 * (w)), word(p[0] + 8 * (w)))

// The masked form with a zero source, so that no undefined vector is read.
#define ROL512(v, n) _mm512_maskz_rol_epi64(static_cast<__mmask8>(0xff), (v), (n))

// AVX2 has no 64-bit rotate, so two shifts are combined: a rotation by 1 is a left shift by 1 ORed
// with a right shift by 63. The argument v is expanded twice and must therefore have no side
// effects.
#define ROL256(v, n) _mm256_or_si256(_mm256_slli_epi64((v), (n)), _mm256_srli_epi64((v), 64 - (n)))

// One round, reading lanes A0 to A24 and writing E0 to E24. The c values are the column parities
// and the d values what theta adds to each column. Each inner block then gathers five lanes in
// their rotated, permuted places and applies chi: E0 to E4 come from A0, A6, A12, A18 and A24,
// rotated by 0, 44, 43, 21 and 14. A and E must name different sets, since A3, for instance, is
// still read after E3 has been written. The scope of use must define V as the vector type.
#define KECCAK_ROUND_AVX2(A, E, rc)                                                                                            \
    do {                                                                                                                       \
        const V c0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(A##0, A##5), _mm256_xor_si256(A##10, A##15)), A##20);  \
        const V c1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(A##1, A##6), _mm256_xor_si256(A##11, A##16)), A##21);  \
        const V c2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(A##2, A##7), _mm256_xor_si256(A##12, A##17)), A##22);  \
        const V c3 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(A##3, A##8), _mm256_xor_si256(A##13, A##18)), A##23);  \
        const V c4 = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(A##4, A##9), _mm256_xor_si256(A##14, A##19)), A##24);  \
        const V d0 = _mm256_xor_si256(c4, ROL256(c1, 1));                                                                      \
        const V d1 = _mm256_xor_si256(c0, ROL256(c2, 1));                                                                      \
        const V d2 = _mm256_xor_si256(c1, ROL256(c3, 1));                                                                      \
        const V d3 = _mm256_xor_si256(c2, ROL256(c4, 1));                                                                      \
        const V d4 = _mm256_xor_si256(c3, ROL256(c0, 1));                                                                      \
        {                                                                                                                      \
            const V b0 = _mm256_xor_si256(A##0, d0);                                                                           \
            const V b1 = ROL256(_mm256_xor_si256(A##6, d1), 44);                                                               \
            const V b2 = ROL256(_mm256_xor_si256(A##12, d2), 43);                                                              \
            const V b3 = ROL256(_mm256_xor_si256(A##18, d3), 21);                                                              \
            const V b4 = ROL256(_mm256_xor_si256(A##24, d4), 14);                                                              \
            E##0 = _mm256_xor_si256(_mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2)), rc);                                    \
            E##1 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));                                                          \
            E##2 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));                                                          \
            E##3 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));                                                          \
            E##4 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));                                                          \
        }                                                                                                                      \
        {                                                                                                                      \
            const V b0 = ROL256(_mm256_xor_si256(A##3, d3), 28);                                                               \
            const V b1 = ROL256(_mm256_xor_si256(A##9, d4), 20);                                                               \
            const V b2 = ROL256(_mm256_xor_si256(A##10, d0), 3);                                                               \
            const V b3 = ROL256(_mm256_xor_si256(A##16, d1), 45);                                                              \
            const V b4 = ROL256(_mm256_xor_si256(A##22, d2), 61);                                                              \
            E##5 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));                                                          \
            E##6 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));                                                          \
            E##7 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));                                                          \
            E##8 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));                                                          \
            E##9 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));                                                          \
        }                                                                                                                      \
        {                                                                                                                      \
            const V b0 = ROL256(_mm256_xor_si256(A##1, d1), 1);                                                                \
            const V b1 = ROL256(_mm256_xor_si256(A##7, d2), 6);                                                                \
            const V b2 = ROL256(_mm256_xor_si256(A##13, d3), 25);                                                              \
            const V b3 = ROL256(_mm256_xor_si256(A##19, d4), 8);                                                               \
            const V b4 = ROL256(_mm256_xor_si256(A##20, d0), 18);                                                              \
            E##10 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));                                                         \
            E##11 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));                                                         \
            E##12 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));                                                         \
            E##13 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));                                                         \
            E##14 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));                                                         \
        }                                                                                                                      \
        {                                                                                                                      \
            const V b0 = ROL256(_mm256_xor_si256(A##4, d4), 27);                                                               \
            const V b1 = ROL256(_mm256_xor_si256(A##5, d0), 36);                                                               \
            const V b2 = ROL256(_mm256_xor_si256(A##11, d1), 10);                                                              \
            const V b3 = ROL256(_mm256_xor_si256(A##17, d2), 15);                                                              \
            const V b4 = ROL256(_mm256_xor_si256(A##23, d3), 56);                                                              \
            E##15 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));                                                         \
            E##16 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));                                                         \
            E##17 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));                                                         \
            E##18 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));                                                         \
            E##19 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));                                                         \
        }                                                                                                                      \
        {                                                                                                                      \
            const V b0 = ROL256(_mm256_xor_si256(A##2, d2), 62);                                                               \
            const V b1 = ROL256(_mm256_xor_si256(A##8, d3), 55);                                                               \
            const V b2 = ROL256(_mm256_xor_si256(A##14, d4), 39);                                                              \
            const V b3 = ROL256(_mm256_xor_si256(A##15, d0), 41);                                                              \
            const V b4 = ROL256(_mm256_xor_si256(A##21, d1), 2);                                                               \
            E##20 = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));                                                         \
            E##21 = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));                                                         \
            E##22 = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));                                                         \
            E##23 = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));                                                         \
            E##24 = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));                                                         \
        }                                                                                                                      \
    } while (false)

// The same round as the AVX2 form, with the same lane order and rotations, so a change to one must
// be made in both. The last operand of the ternary logic is a truth table indexed by the bits of
// its three inputs, the first being the highest. 0x96 is set where an odd number of inputs is 1, a
// three-way XOR. 0xd2 is a ^ (~b & c), the chi step: inputs 1, 0, 1 select bit 5, which is 0, and
// 1 ^ (1 & 1) is 0 as well.
#define KECCAK_ROUND_AVX512(A, E, rc)                                                                                    \
    do {                                                                                                                 \
        const V c0 = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(A##0, A##5, A##10, 0x96), A##15, A##20, 0x96);  \
        const V c1 = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(A##1, A##6, A##11, 0x96), A##16, A##21, 0x96);  \
        const V c2 = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(A##2, A##7, A##12, 0x96), A##17, A##22, 0x96);  \
        const V c3 = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(A##3, A##8, A##13, 0x96), A##18, A##23, 0x96);  \
        const V c4 = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(A##4, A##9, A##14, 0x96), A##19, A##24, 0x96);  \
        const V d0 = _mm512_xor_si512(c4, ROL512(c1, 1));                                                      \
        const V d1 = _mm512_xor_si512(c0, ROL512(c2, 1));                                                      \
        const V d2 = _mm512_xor_si512(c1, ROL512(c3, 1));                                                      \
        const V d3 = _mm512_xor_si512(c2, ROL512(c4, 1));                                                      \
        const V d4 = _mm512_xor_si512(c3, ROL512(c0, 1));                                                      \
        {                                                                                                                \
            const V b0 = _mm512_xor_si512(A##0, d0);                                                                     \
            const V b1 = ROL512(_mm512_xor_si512(A##6, d1), 44);                                               \
            const V b2 = ROL512(_mm512_xor_si512(A##12, d2), 43);                                              \
            const V b3 = ROL512(_mm512_xor_si512(A##18, d3), 21);                                              \
            const V b4 = ROL512(_mm512_xor_si512(A##24, d4), 14);                                              \
            E##0 = _mm512_xor_si512(_mm512_ternarylogic_epi64(b0, b1, b2, 0xd2), rc);                                    \
            E##1 = _mm512_ternarylogic_epi64(b1, b2, b3, 0xd2);                                                          \
            E##2 = _mm512_ternarylogic_epi64(b2, b3, b4, 0xd2);                                                          \
            E##3 = _mm512_ternarylogic_epi64(b3, b4, b0, 0xd2);                                                          \
            E##4 = _mm512_ternarylogic_epi64(b4, b0, b1, 0xd2);                                                          \
        }                                                                                                                \
        {                                                                                                                \
            const V b0 = ROL512(_mm512_xor_si512(A##3, d3), 28);                                               \
            const V b1 = ROL512(_mm512_xor_si512(A##9, d4), 20);                                               \
            const V b2 = ROL512(_mm512_xor_si512(A##10, d0), 3);                                               \
            const V b3 = ROL512(_mm512_xor_si512(A##16, d1), 45);                                              \
            const V b4 = ROL512(_mm512_xor_si512(A##22, d2), 61);                                              \
            E##5 = _mm512_ternarylogic_epi64(b0, b1, b2, 0xd2);                                                          \
            E##6 = _mm512_ternarylogic_epi64(b1, b2, b3, 0xd2);                                                          \
            E##7 = _mm512_ternarylogic_epi64(b2, b3, b4, 0xd2);                                                          \
            E##8 = _mm512_ternarylogic_epi64(b3, b4, b0, 0xd2);                                                          \
            E##9 = _mm512_ternarylogic_epi64(b4, b0, b1, 0xd2);                                                          \
        }                                                                                                                \
        {                                                                                                                \
            const V b0 = ROL512(_mm512_xor_si512(A##1, d1), 1);                                                \
            const V b1 = ROL512(_mm512_xor_si512(A##7, d2), 6);                                                \
            const V b2 = ROL512(_mm512_xor_si512(A##13, d3), 25);                                              \
            const V b3 = ROL512(_mm512_xor_si512(A##19, d4), 8);                                               \
            const V b4 = ROL512(_mm512_xor_si512(A##20, d0), 18);                                              \
            E##10 = _mm512_ternarylogic_epi64(b0, b1, b2, 0xd2);                                                         \
            E##11 = _mm512_ternarylogic_epi64(b1, b2, b3, 0xd2);                                                         \
            E##12 = _mm512_ternarylogic_epi64(b2, b3, b4, 0xd2);                                                         \
            E##13 = _mm512_ternarylogic_epi64(b3, b4, b0, 0xd2);                                                         \
            E##14 = _mm512_ternarylogic_epi64(b4, b0, b1, 0xd2);                                                         \
        }                                                                                                                \
        {                                                                                                                \
            const V b0 = ROL512(_mm512_xor_si512(A##4, d4), 27);                                               \
            const V b1 = ROL512(_mm512_xor_si512(A##5, d0), 36);                                               \
            const V b2 = ROL512(_mm512_xor_si512(A##11, d1), 10);                                              \
            const V b3 = ROL512(_mm512_xor_si512(A##17, d2), 15);                                              \
            const V b4 = ROL512(_mm512_xor_si512(A##23, d3), 56);                                              \
            E##15 = _mm512_ternarylogic_epi64(b0, b1, b2, 0xd2);                                                         \
            E##16 = _mm512_ternarylogic_epi64(b1, b2, b3, 0xd2);                                                         \
            E##17 = _mm512_ternarylogic_epi64(b2, b3, b4, 0xd2);                                                         \
            E##18 = _mm512_ternarylogic_epi64(b3, b4, b0, 0xd2);                                                         \
            E##19 = _mm512_ternarylogic_epi64(b4, b0, b1, 0xd2);                                                         \
        }                                                                                                                \
        {                                                                                                                \
            const V b0 = ROL512(_mm512_xor_si512(A##2, d2), 62);                                               \
            const V b1 = ROL512(_mm512_xor_si512(A##8, d3), 55);                                               \
            const V b2 = ROL512(_mm512_xor_si512(A##14, d4), 39);                                              \
            const V b3 = ROL512(_mm512_xor_si512(A##15, d0), 41);                                              \
            const V b4 = ROL512(_mm512_xor_si512(A##21, d1), 2);                                               \
            E##20 = _mm512_ternarylogic_epi64(b0, b1, b2, 0xd2);                                                         \
            E##21 = _mm512_ternarylogic_epi64(b1, b2, b3, 0xd2);                                                         \
            E##22 = _mm512_ternarylogic_epi64(b2, b3, b4, 0xd2);                                                         \
            E##23 = _mm512_ternarylogic_epi64(b3, b4, b0, 0xd2);                                                         \
            E##24 = _mm512_ternarylogic_epi64(b4, b0, b1, 0xd2);                                                         \
        }                                                                                                                \
    } while (false)

__attribute__((target("avx2"))) void hash4(const unsigned char* const* inputs, size_t length, unsigned char* const* digests)
{
    using V = __m256i;
    // The sponge starts from an all-zero state, so the first block is in effect copied into the
    // first 17 lanes.
    const V zero = _mm256_setzero_si256();
    V A0 = zero, A1 = zero, A2 = zero, A3 = zero, A4 = zero, A5 = zero, A6 = zero, A7 = zero, A8 = zero, A9 = zero, A10 = zero, A11 = zero, A12 = zero, A13 = zero, A14 = zero, A15 = zero, A16 = zero, A17 = zero, A18 = zero, A19 = zero, A20 = zero, A21 = zero, A22 = zero, A23 = zero, A24 = zero;
    // Left uninitialised on purpose: the first round of each pair writes all 25 before the second
    // round reads them.
    V E0, E1, E2, E3, E4, E5, E6, E7, E8, E9, E10, E11, E12, E13, E14, E15, E16, E17, E18, E19, E20, E21, E22, E23, E24;
    // Counts whole blocks only. The loop below runs to blocks inclusive, because the padded block
    // is always added: a length of 0 takes one pass, 136 takes two and 300 takes three.
    const size_t blocks = length / rate;
    // Declared outside the loops because p points into it while the lanes are being loaded.
    unsigned char last[4][rate];
    for (size_t block = 0; block <= blocks; ++block) {
        const unsigned char* p[4];
        for (unsigned i = 0; i < 4; ++i) {
            if (block < blocks) {
                // Whole blocks are read straight from the input without a copy.
                p[i] = inputs[i] + block * rate;
            } else {
                // The padded block needs a buffer of its own, since the padding would otherwise go
                // beyond the end of the caller's input or into it.
                finalBlock(last[i], inputs[i], length);
                p[i] = last[i];
            }
        }
        // Only lanes 0 to 16 take input. Lanes 17 to 24 are the capacity of the sponge; they
        // change through the permutation alone, and XORing data into them would give a different
        // hash.
        A0 = _mm256_xor_si256(A0, LANES4(0));
        A1 = _mm256_xor_si256(A1, LANES4(1));
        A2 = _mm256_xor_si256(A2, LANES4(2));
        A3 = _mm256_xor_si256(A3, LANES4(3));
        A4 = _mm256_xor_si256(A4, LANES4(4));
        A5 = _mm256_xor_si256(A5, LANES4(5));
        A6 = _mm256_xor_si256(A6, LANES4(6));
        A7 = _mm256_xor_si256(A7, LANES4(7));
        A8 = _mm256_xor_si256(A8, LANES4(8));
        A9 = _mm256_xor_si256(A9, LANES4(9));
        A10 = _mm256_xor_si256(A10, LANES4(10));
        A11 = _mm256_xor_si256(A11, LANES4(11));
        A12 = _mm256_xor_si256(A12, LANES4(12));
        A13 = _mm256_xor_si256(A13, LANES4(13));
        A14 = _mm256_xor_si256(A14, LANES4(14));
        A15 = _mm256_xor_si256(A15, LANES4(15));
        A16 = _mm256_xor_si256(A16, LANES4(16));
        // Rounds go in pairs, from A to E and back from E to A, so that nothing is copied between
        // rounds and the state is in A again after round 23. This depends on the number of rounds
        // being even.
        for (unsigned round = 0; round < 24; round += 2) {
            KECCAK_ROUND_AVX2(A, E, _mm256_set1_epi64x(static_cast<long long>(KeccakF1600::roundConstant(round))));
            KECCAK_ROUND_AVX2(E, A, _mm256_set1_epi64x(static_cast<long long>(KeccakF1600::roundConstant(round + 1))));
        }
    }
    // Row j holds lane j of all four states. Four lanes of 8 bytes are the 32 bytes of a digest,
    // so the other 21 lanes are not stored.
    alignas(64) uint64_t lanes[4][4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[0]), A0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[1]), A1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[2]), A2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[3]), A3);
    // Turns rows of lanes into digests: digest 2 is made of lanes[0][2], lanes[1][2], lanes[2][2]
    // and lanes[3][2]. All inputs of the batch have been read by this point, so writing a digest
    // can no longer affect the hashing of this batch.
    for (unsigned i = 0; i < 4; ++i)
        for (unsigned j = 0; j < 4; ++j)
            std::memcpy(digests[i] + 8 * j, &lanes[j][i], 8);
}

// The eight-state counterpart of hash4, with the same flow on registers twice as wide. It uses
// only instructions of the AVX-512 foundation set, which is why avx512f is the only feature named
// here and tested by hasAvx512. An intrinsic from another AVX-512 subset would need both places
// extended.
__attribute__((target("avx512f"))) void hash8(const unsigned char* const* inputs, size_t length, unsigned char* const* digests)
{
    using V = __m512i;
    // Passed on to all 25 lanes, so the eight states begin equal and differ only through their
    // inputs.
    const V zero = _mm512_setzero_si512();
    V A0 = zero, A1 = zero, A2 = zero, A3 = zero, A4 = zero, A5 = zero, A6 = zero, A7 = zero, A8 = zero, A9 = zero, A10 = zero, A11 = zero, A12 = zero, A13 = zero, A14 = zero, A15 = zero, A16 = zero, A17 = zero, A18 = zero, A19 = zero, A20 = zero, A21 = zero, A22 = zero, A23 = zero, A24 = zero;
    // Holds the state between the two rounds of a pair; its contents do not matter from one pair
    // to the next.
    V E0, E1, E2, E3, E4, E5, E6, E7, E8, E9, E10, E11, E12, E13, E14, E15, E16, E17, E18, E19, E20, E21, E22, E23, E24;
    // Shared by all eight inputs, which is possible because they have one common length.
    const size_t blocks = length / rate;
    unsigned char last[8][rate];
    // The extra pass with block equal to blocks absorbs the padding. It is needed even if length
    // is a multiple of the rate: 272 bytes give two whole blocks and a third of padding alone.
    for (size_t block = 0; block <= blocks; ++block) {
        const unsigned char* p[8];
        for (unsigned i = 0; i < 8; ++i) {
            if (block < blocks) {
                // Stays within the input, as block * rate + rate is at most length here.
                p[i] = inputs[i] + block * rate;
            } else {
                // Reached once per input, in the last pass, so each of the eight buffers is filled
                // a single time.
                finalBlock(last[i], inputs[i], length);
                p[i] = last[i];
            }
        }
        // Absorbs word w of each block into lane w of its state. The 17 lines cover 17 * 8 = 136
        // bytes, exactly one block, and must all come before the permutation.
        A0 = _mm512_xor_si512(A0, LANES8(0));
        A1 = _mm512_xor_si512(A1, LANES8(1));
        A2 = _mm512_xor_si512(A2, LANES8(2));
        A3 = _mm512_xor_si512(A3, LANES8(3));
        A4 = _mm512_xor_si512(A4, LANES8(4));
        A5 = _mm512_xor_si512(A5, LANES8(5));
        A6 = _mm512_xor_si512(A6, LANES8(6));
        A7 = _mm512_xor_si512(A7, LANES8(7));
        A8 = _mm512_xor_si512(A8, LANES8(8));
        A9 = _mm512_xor_si512(A9, LANES8(9));
        A10 = _mm512_xor_si512(A10, LANES8(10));
        A11 = _mm512_xor_si512(A11, LANES8(11));
        A12 = _mm512_xor_si512(A12, LANES8(12));
        A13 = _mm512_xor_si512(A13, LANES8(13));
        A14 = _mm512_xor_si512(A14, LANES8(14));
        A15 = _mm512_xor_si512(A15, LANES8(15));
        A16 = _mm512_xor_si512(A16, LANES8(16));
        // The round constant is the same for all states, so it is broadcast to the eight elements.
        // The last pair uses constants 22 and 23 and leaves the result in A, from which the next
        // block or the digests continue.
        for (unsigned round = 0; round < 24; round += 2) {
            KECCAK_ROUND_AVX512(A, E, _mm512_set1_epi64(static_cast<long long>(KeccakF1600::roundConstant(round))));
            KECCAK_ROUND_AVX512(E, A, _mm512_set1_epi64(static_cast<long long>(KeccakF1600::roundConstant(round + 1))));
        }
    }
    // Four digest lanes by eight states; the index order is lane first, then state, as the
    // registers are stored whole.
    alignas(64) uint64_t lanes[4][8];
    _mm512_storeu_si512(lanes[0], A0);
    _mm512_storeu_si512(lanes[1], A1);
    _mm512_storeu_si512(lanes[2], A2);
    _mm512_storeu_si512(lanes[3], A3);
    // Collects column i of the table, so that the result for inputs[i] goes to digests[i].
    for (unsigned i = 0; i < 8; ++i)
        for (unsigned j = 0; j < 4; ++j)
            std::memcpy(digests[i] + 8 * j, &lanes[j][i], 8);
}

// Gives the one-state hash the signature of a Hasher, so that run and the batch loop need no
// special case for processors without vector support. With a width of 1 only the first entry of
// each array exists.
void hash1(const unsigned char* const* inputs, size_t length, unsigned char* const* digests)
{
    KeccakLanes::keccak256(inputs[0], length, digests[0]);
}

using Hasher = void (*)(const unsigned char* const*, size_t, unsigned char* const*);

// A hasher together with the number of inputs it consumes. The two must agree: the hasher reads
// and writes that many array entries whatever the real count is, and run fills exactly width of
// them.
struct Choice {
    unsigned width;
    Hasher hasher;
};

// Tests the widest form first. Processors with AVX-512 generally report AVX2 too, so the reverse
// order would settle for four lanes on them.
Choice choose()
{
    if (KeccakLanes::hasAvx512())
        return {8, hash8};
    if (KeccakLanes::hasAvx2())
        return {4, hash4};
    return {1, hash1};
}

// The choice is made on the first call and kept for the life of the process. Initialisation of a
// local static is thread-safe in C++, so concurrent first calls agree on one result.
const Choice& chosen()
{
    static const Choice choice = choose();
    return choice;
}

// Hashes count inputs with a hasher of width lanes; the lanes left over
// repeat the first input and their digests are dropped.
void run(Hasher hasher, unsigned width, const unsigned char* const* inputs, unsigned count, size_t length,
         unsigned char* const* digests)
{
    // Sized for the widest hasher, 8 lanes. A narrower one uses only the first width entries, and
    // a wider one would need all three arrays enlarged.
    const unsigned char* in[8];
    unsigned char* out[8];
    unsigned char spare[8][KeccakLanes::digestBytes];
    for (unsigned i = 0; i < width; ++i) {
        // Requires count to be at least 1, as inputs[0] fills the gaps. With three inputs and a
        // width of 4, the lanes hash inputs 0, 1, 2 and 0 again. Repeating a real input guarantees
        // that length bytes can be read in the idle lanes too.
        in[i] = i < count ? inputs[i] : inputs[0];
        // Idle lanes need a place to write, since the hasher stores all its digests. Each gets its
        // own spare buffer, so no digest of the caller is overwritten.
        out[i] = i < count ? digests[i] : spare[i];
    }
    hasher(in, length, out);
}
} // namespace

bool KeccakLanes::hasAvx2()
{
    // Asked once and then remembered, so that callers can test it often at little cost.
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

bool KeccakLanes::hasAvx512()
{
    // Tests the foundation set alone, which covers all the instructions hash8 uses.
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

// Callers can size their batches by this; a count that is a multiple of it leaves no lane idle.
unsigned KeccakLanes::width()
{
    return chosen().width;
}

// Runs in two steps, first the whole blocks directly from data, then the padded block from a local
// buffer. It does not depend on the vector choice, and hash1 relies on it as the fallback.
void KeccakLanes::keccak256(const unsigned char* data, size_t length, unsigned char* digest)
{
    unsigned char state[KeccakF1600::stateBytes] = {};
    const size_t blocks = length / rate;
    // An input shorter than 136 bytes has no whole block, so the state is still zero when the
    // padded block arrives.
    KeccakF1600::absorbBlocks(state, data, blocks);
    unsigned char last[rate];
    finalBlock(last, data, length);
    KeccakF1600::absorbBlocks(state, last, 1);
    // The digest is the first 32 bytes of the state. They lie within the rate, so no further
    // permutation is needed.
    std::memcpy(digest, state, digestBytes);
}

// Works through the inputs in batches of the chosen width, keeping their order. A count of 0 never
// enters the loop, so run always gets at least one input.
void KeccakLanes::keccak256(const unsigned char* const* inputs, unsigned count, size_t length,
                            unsigned char* const* digests)
{
    const Choice& choice = chosen();
    for (unsigned done = 0; done < count; done += choice.width) {
        // The size of this batch, with the last one possibly smaller: 10 inputs at a width of 8
        // make batches of 8 and 2. The subtraction cannot wrap, because done is below count inside
        // the loop.
        const unsigned now = count - done < choice.width ? count - done : choice.width;
        // Digests of one batch are written before the next batch is read, so a digest buffer must
        // not overlap an input that comes later.
        run(choice.hasher, choice.width, inputs + done, now, length, digests + done);
    }
}

// Bypasses the run-time choice and makes a single pass without a batch loop, so count must be from
// 1 to 4. Inputs past the fourth would be left unhashed.
void KeccakLanes::keccak256x4(const unsigned char* const* inputs, unsigned count, size_t length,
                              unsigned char* const* digests)
{
    run(hash4, 4, inputs, count, length, digests);
}

// As with the four-lane form, nothing here checks the processor; the caller must have done so.
// count must be from 1 to 8.
void KeccakLanes::keccak256x8(const unsigned char* const* inputs, unsigned count, size_t length,
                              unsigned char* const* digests)
{
    run(hash8, 8, inputs, count, length, digests);
}
