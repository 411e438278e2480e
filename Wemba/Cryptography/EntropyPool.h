#pragma once

#include <QByteArray>

// Random bytes and numbers from libsodium's generator. Thread-safe; no state of its own.
class EntropyPool {
public:
    static void randomBytes(unsigned char* buf, unsigned n);
    static QByteArray randomBytes(unsigned n);
    // Uniform over all 32-bit values.
    static quint32 randomNumber();
    // Uniform in [0, n).
    static quint32 randomNumber(unsigned n);
    // Uniform in [low, high).
    static quint32 randomNumber(unsigned low, unsigned high);
};
