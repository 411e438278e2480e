#pragma once

#include <cstddef>

// Keccak-256 (the Keccak submission's padding, first byte 0x01) of several
// inputs of the same length at once, with a multi-lane permutation on the
// vector units: 8 states per AVX-512 register, 4 per AVX2 register, chosen
// once at run time, and the one-state permutation where neither is present.
// The digests equal those of the one-state hash.
class KeccakLanes {
public:
    static constexpr unsigned digestBytes = 32;

    static bool hasAvx2();
    static bool hasAvx512();
    // The states the chosen permutation carries at once: 8, 4 or 1.
    static unsigned width();

    // Keccak-256 of one input, with the one-state permutation.
    static void keccak256(const unsigned char* data, size_t length, unsigned char* digest);

    // The Keccak-256 of each of count inputs of length bytes; digest i goes to
    // digests[i]. Any count; inputs are taken width() at a time.
    static void keccak256(const unsigned char* const* inputs, unsigned count, size_t length,
                          unsigned char* const* digests);

    // The two vector forms themselves, for at most 4 and at most 8 inputs.
    // Only where hasAvx2() and hasAvx512() respectively.
    static void keccak256x4(const unsigned char* const* inputs, unsigned count, size_t length,
                            unsigned char* const* digests);
    static void keccak256x8(const unsigned char* const* inputs, unsigned count, size_t length,
                            unsigned char* const* digests);
};
