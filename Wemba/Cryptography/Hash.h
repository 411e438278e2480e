#pragma once

#include "Wemba/Cryptography/ByteArray.h"

#include <QByteArray>

#include <cstddef>

// The system's hash functions: the keyed sponge hash (a salt and an output size
// per purpose), unkeyed BLAKE2b, and Keccak-256 of large inputs in parallel.
// A Hash is immutable and may hash on many threads at once.
class ModelObject;

class Hash {
public:
    static constexpr unsigned minimumSaltBytes = 32;
    static constexpr unsigned minimumOutputBytes = 16;
    // Parallel Keccak-256 cuts inputs of at least parallelThreshold bytes into
    // segments of segmentBytes. Both are part of every content address.
    static constexpr int segmentBytes = 32768;
    static constexpr int parallelThreshold = 65536;

    // With enforceMinimums, throws RuntimeException for a salt under 32 bytes
    // (tested first) or an output size under 16 bytes.
    Hash(const QByteArray& salt, unsigned outputBytes, bool enforceMinimums);

    // The first outputBytes of the Keccak[r = 1088, c = 512] output of salt || data.
    QByteArray hash(const QByteArray& data) const;
    QByteArray hash(const ByteArray& data) const;
    QByteArray hash(const unsigned char* data, size_t n) const;
    // The hash of the record's Bix form with its type identifier.
    QByteArray hash(const ModelObject& record) const;

    unsigned outputBytes() const { return _outputBytes; }

    // 32-byte unkeyed BLAKE2b; throws RuntimeException if libsodium fails.
    static QByteArray blake2b(const unsigned char* data, size_t n);
    static QByteArray blake2b(const char* data, size_t n);
    static QByteArray blake2b(const ByteArray& data);
    static QByteArray blake2b(const QByteArray& data);

    // Keccak-256 (padding 0x01) up to 65535 bytes; beyond, Keccak-256 of the
    // digests of the 32768-byte segments. Runs of consecutive segments are
    // hashed by tasks on Qt's global pool and by the caller, several segments
    // at once where the processor has vector units for it. The caller works
    // through the runs no pool thread has taken, so the call also completes
    // from inside a saturated pool. The data must stay unchanged until the
    // call returns.
    static QByteArray parallelKeccak_256(const QByteArray& data);

    // Plain Keccak-256 of the bytes in the calling thread.
    static QByteArray keccak_256(const char* data, size_t n);

private:
    QByteArray _salt;
    unsigned _outputBytes;
};
