#pragma once

#include <cstdint>
#include <vector>

// A polynomial hash over a sliding window of the last windowSize bytes, with
// the byte table and multiplier of Serialization::Constants. All arithmetic
// wraps modulo 2^64. Once the window is full, the hash of the bytes b1
// (oldest) to bn (newest) is the sum of table[bi] * multiplier^(n + 1 - i).
// Not thread-safe: every search owns its own.
class RollingHash {
public:
    // An empty state: a zero-filled window and hash 0. A window of 0 bytes
    // cannot take any byte.
    explicit RollingHash(unsigned int windowSize);

    // Forgets every byte; the window size stays.
    void reset();
    // Adds one byte and, once the window is full, drops the oldest.
    void update(unsigned char byte);

    // The hash of the bytes in the window.
    uint64_t hash() const { return _hash; }
    // True once windowSize bytes have entered: the hash covers a full window.
    bool hasHash() const { return _filled == _windowSize; }
    // multiplier^windowSize.
    uint64_t power() const { return _power; }
    unsigned int windowSize() const { return _windowSize; }

private:
    uint32_t _windowSize;
    std::vector<unsigned char> _window;
    uint32_t _position = 0;
    uint32_t _filled = 0;
    uint64_t _hash = 0;
    uint64_t _power = 1;
};
