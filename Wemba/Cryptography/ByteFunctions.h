#pragma once

#include <QString>

#include <cstddef>

// Zeroes n bytes in a way the compiler cannot drop (sodium_memzero).
void clearMemory(void* p, int n);

// dst[i] ^= src[i] for i < n; whole 64-bit words first, then the remaining bytes.
void memxor(void* dst, const void* src, size_t n);

// The text of a POSIX error number (strerror_r), decoded from the local 8-bit encoding.
QString getPosixError(int errnum);

// True when the n bytes at a and b are equal. Runs in time that depends only on n:
// it ORs the XOR of every byte pair and never stops early. For tags and secrets.
bool constantTimeEquals(const void* a, const void* b, size_t n);
