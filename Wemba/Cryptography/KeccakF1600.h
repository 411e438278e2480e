#pragma once

#include <cstddef>
#include <cstdint>

// The Keccak permutation on a 200-byte state: lane (x, y) is the 64-bit word at
// byte offset 8 * (x + 5y), least significant byte first.
class KeccakF1600 {
public:
    static constexpr unsigned stateBytes = 200;

    // allRounds: Keccak-f[1600], rounds 0 to 23. Otherwise Keccak-p[1600, 12],
    // the last twelve rounds (12 to 23).
    static void keccup(unsigned char* state, bool allRounds);

    // The rate of the 256-bit Keccak sponge: 1088 bits, the first 17 lanes.
    static constexpr unsigned rateBytes = 136;

    // For each of the blocks of rateBytes at data, in order: XOR the block
    // into the first 17 lanes and apply Keccak-f[1600]. The state stays in
    // registers from one block to the next.
    static void absorbBlocks(unsigned char* state, const unsigned char* data, size_t blocks);

    static uint64_t roundConstant(unsigned round) { return _roundConstants[round]; }

private:
    static const uint64_t _roundConstants[24];
};
