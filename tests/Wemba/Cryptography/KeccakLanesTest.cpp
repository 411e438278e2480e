/*
 * Checks the fast Keccak code against slow but simple counterparts. A reference permutation,
 * written step by step, judges the unrolled permutation and the absorbing of whole blocks. Qt's
 * Keccak-256 judges the functions that hash several inputs of equal length at once. Test data
 * comes from seeded generators, so a failure can be repeated from the values in its message.
 */
#include "Wemba/Cryptography/KeccakLanes.h"

#include "Wemba/Cryptography/KeccakF1600.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace KeccakLanesTestLocal {

namespace {
// Keccak-p[1600, rounds] straight from the published step definitions, one
// step at a time: the rotation offsets from the (x, y) -> (y, 2x + 3y) walk
// and the round constants from the rc(t) LFSR, not from tables.
bool rcBit(unsigned t)
{
    if (t % 255 == 0)
        return true;
    // An 8-bit shift register whose low bit is the result; 0x171 clears the bit shifted out and
    // feeds it back. For t = 8 the register goes from 0x80 to 0x100 ^ 0x171 = 0x71, so the bit is
    // 1.
    unsigned r = 0x01;
    for (unsigned i = 1; i <= t % 255; ++i) {
        r <<= 1;
        if (r & 0x100)
            r ^= 0x171;
    }
    return r & 1;
}

uint64_t rot(uint64_t v, unsigned n)
{
    // Offsets reach 300 and must be reduced first: 300 becomes 44. Zero is handled apart because
    // shifting a 64-bit value by 64 is undefined.
    n %= 64;
    return n == 0 ? v : (v << n) | (v >> (64 - n));
}

void referencePermutation(unsigned char* bytes, unsigned rounds)
{
    // Lane (x, y) is at byte 8 * (x + 5 * y). memcpy allows an unaligned state but takes the
    // host's byte order, which matches Keccak's only on little-endian machines.
    uint64_t a[5][5];
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
            std::memcpy(&a[x][y], bytes + 8 * (x + 5 * y), 8);
    // The walk never reaches (0, 0), whose offset stays 0. It starts at (1, 0) with 1, then (0, 2)
    // with 3 and (2, 1) with 6. ny needs the old x, hence the temporaries.
    unsigned offset[5][5] = {};
    for (int t = 0, x = 1, y = 0; t < 24; ++t) {
        offset[x][y] = static_cast<unsigned>((t + 1) * (t + 2) / 2);
        const int nx = y;
        const int ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    // Fewer rounds means the last ones: with 12, rounds 12 to 23 run with their own constants.
    for (unsigned ir = 24 - rounds; ir < 24; ++ir) {
        // Each step reads only finished values of the one before: c and d are complete before a
        // changes, and b takes the moved lanes so that none is overwritten before it is read.
        uint64_t c[5], d[5], b[5][5];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4];
        for (int x = 0; x < 5; ++x)
            d[x] = c[(x + 4) % 5] ^ rot(c[(x + 1) % 5], 1);
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                a[x][y] ^= d[x];
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                b[y][(2 * x + 3 * y) % 5] = rot(a[x][y], offset[x][y]);
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                a[x][y] = b[x][y] ^ (~b[(x + 1) % 5][y] & b[(x + 2) % 5][y]);
        // The seven bits land at positions 0, 1, 3, 7, 15, 31 and 63. For round 1, t runs from 7
        // to 13 and is set at 8, 10 and 11, giving bits 1, 7 and 15, or 0x8082.
        uint64_t rc = 0;
        for (unsigned j = 0; j <= 6; ++j)
            if (rcBit(j + 7 * ir))
                rc |= uint64_t(1) << ((1u << j) - 1);
        a[0][0] ^= rc;
    }
    for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y)
            std::memcpy(bytes + 8 * (x + 5 * y), &a[x][y], 8);
}

QByteArray keccak256(const unsigned char* data, size_t n)
{
    return QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(n)),
                                    QCryptographicHash::Keccak_256);
}

std::vector<unsigned char> randomBytes(size_t n, unsigned seed)
{
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
    // platform.
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(n);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(generator());
    return bytes;
}

using LaneHasher = void (*)(const unsigned char* const*, unsigned, size_t, unsigned char* const*);
} // namespace

TEST(KeccakF1600, UnrolledPermutationEqualsTheStepDefinitionsOnRandomStates)
{
    for (unsigned seed = 0; seed < 64; ++seed) {
        std::vector<unsigned char> state = randomBytes(KeccakF1600::stateBytes, seed);
        for (bool allRounds : {true, false}) {
            std::vector<unsigned char> expected = state;
            referencePermutation(expected.data(), allRounds ? 24 : 12);
            std::vector<unsigned char> actual = state;
            KeccakF1600::keccup(actual.data(), allRounds);
            ASSERT_EQ(actual, expected) << "seed " << seed << " allRounds " << allRounds;
        }
    }
}

TEST(KeccakF1600, AbsorbingBlocksIsXorThenPermutationPerBlock)
{
    const std::vector<unsigned char> data = randomBytes(5 * KeccakF1600::rateBytes, 7);
    for (size_t blocks : {0, 1, 5}) {
        // Starting from a random state rather than zeros shows that blocks are xored in and not
        // copied over it. Zero blocks must leave the state as it is.
        std::vector<unsigned char> expected = randomBytes(KeccakF1600::stateBytes, 9);
        std::vector<unsigned char> actual = expected;
        for (size_t b = 0; b < blocks; ++b) {
            // Only the first rateBytes bytes take input; the rest of the state changes through the
            // permutation alone.
            for (unsigned i = 0; i < KeccakF1600::rateBytes; ++i)
                expected[i] ^= data[b * KeccakF1600::rateBytes + i];
            referencePermutation(expected.data(), 24);
        }
        KeccakF1600::absorbBlocks(actual.data(), data.data(), blocks);
        EXPECT_EQ(actual, expected) << blocks;
    }
}

// Every form: the one the processor gets, and each vector form it can run,
// over lengths around the rate and every input count of a vector.
TEST(KeccakLanes, EveryFormGivesTheDigestsOfTheOneStateHash)
{
    struct Form {
        const char* name;
        LaneHasher hasher;
        unsigned maxCount;
        bool available;
    };
    // Eleven inputs for the chosen form go past one full vector at either width and leave a
    // remainder: 8 + 3 or 4 + 4 + 3. The direct forms take at most one vector.
    const Form forms[] = {
        {"chosen", static_cast<LaneHasher>(&KeccakLanes::keccak256), 11, true},
        {"avx2", &KeccakLanes::keccak256x4, 4, KeccakLanes::hasAvx2()},
        {"avx512", &KeccakLanes::keccak256x8, 8, KeccakLanes::hasAvx512()},
    };
    const size_t lengths[] = {0, 1, 135, 136, 137, 272, 1000, 32768};
    const std::vector<unsigned char> data = randomBytes(11 * 32768 + 1, 3);
    for (const Form& form : forms) {
        // Calling a form the processor lacks would stop the test program on an illegal
        // instruction, so it is reported and skipped.
        if (!form.available) {
            std::printf("%s is not available on this processor\n", form.name);
            continue;
        }
        for (size_t length : lengths) {
            for (unsigned count = 1; count <= form.maxCount; ++count) {
                std::vector<const unsigned char*> inputs;
                // The 0xee filling makes a digest that was never written show up as a mismatch.
                std::vector<std::vector<unsigned char>> digests(count, std::vector<unsigned char>(32, 0xee));
                std::vector<unsigned char*> outputs;
                // The remainder keeps each input inside data, since the largest start is
                // data.size() - length. For length 32768 and i = 10, 327710 % 327681 is 29, so the
                // input starts at byte 30.
                for (unsigned i = 0; i < count; ++i) {
                    // Inputs at odd distances, unaligned.
                    inputs.push_back(data.data() + 1 + i * (length + 3) % (data.size() - length));
                    outputs.push_back(digests[i].data());
                }
                form.hasher(inputs.data(), count, length, outputs.data());
                for (unsigned i = 0; i < count; ++i)
                    ASSERT_EQ(QByteArray(reinterpret_cast<const char*>(digests[i].data()), 32).toHex(),
                              keccak256(inputs[i], length).toHex())
                        << form.name << " length " << length << " count " << count << " input " << i;
            }
        }
    }
    EXPECT_TRUE(KeccakLanes::width() == 1 || KeccakLanes::width() == 4 || KeccakLanes::width() == 8);
    // The wider form wins where both are available.
    EXPECT_EQ(KeccakLanes::width(), KeccakLanes::hasAvx512() ? 8u : KeccakLanes::hasAvx2() ? 4u : 1u);
}

} // namespace KeccakLanesTestLocal
