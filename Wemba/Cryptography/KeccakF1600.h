#pragma once

#include <cstdint>

// The Keccak permutation on a 200-byte state: lane (x, y) is the 64-bit word at
// byte offset 8 * (x + 5y), least significant byte first.
class KeccakF1600 {
public:
    static constexpr unsigned stateBytes = 200;

    // allRounds: Keccak-f[1600], rounds 0 to 23. Otherwise Keccak-p[1600, 12],
    // the last twelve rounds (12 to 23).
    static void keccup(unsigned char* state, bool allRounds);

private:
    static const uint64_t _roundConstants[24];
};
