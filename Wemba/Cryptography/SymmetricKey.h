#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Cryptography/Sponge.h"

#include <QByteArray>

#include <cstdint>

// The authenticated cipher of the system: a 32-byte key and a duplex over
// Keccak-p[1600, 12]. The nonce and the tag length are the caller's; the
// ciphertext has the length of the plaintext. The key is immutable, so one key
// may encrypt and decrypt on many threads at once.
class SymmetricKey {
public:
    enum class Direction { Encrypt = 0, Decrypt = 1 };

    static constexpr unsigned keyBytes = 32;
    static constexpr int sealNonceBytes = 16;
    static constexpr unsigned sealTagBytes = 16;
    // Empty but not null: passes the null-nonce checks and adds nothing to the prefix.
    static const QByteArray noNonce;

    SymmetricKey() = default;
    // Any size other than 32 bytes leaves the key empty and invalid.
    explicit SymmetricKey(const ByteArray& key);
    explicit SymmetricKey(const QByteArray& key);
    explicit SymmetricKey(SecureByteArray key);
    // Takes 32 bytes squeezed from its own copy of the sponge; the caller's is not advanced.
    explicit SymmetricKey(Sponge sponge);
    // Takes 32 bytes squeezed from the sponge itself, which advances: for a
    // caller that already holds a copy of its own, open for the call.
    static SymmetricKey squeezedFrom(Sponge& sponge);

    // The Keccak-256 of 32 fresh random bytes.
    static SymmetricKey generateKey();

    void clear();
    bool isValid() const { return _key.size() == keyBytes; }
    ByteArray toByteArray() const { return _key; }
    QByteArray toQByteArray() const { return _key.toQByteArray(); }

    // The duplex: absorbs the prefix (at least 36 bytes), en- or decrypts the
    // input into output, and writes tagBytes tag bytes.
    static void wrap(const uint8_t* prefix, unsigned prefixLength, const uint8_t* input, unsigned inputLength,
                     uint8_t* output, uint8_t* tag, unsigned tagBytes, Direction direction);

    // wrap with the prefix key pack || nonce || associated data.
    void crypt(const uint8_t* nonce, unsigned nonceLength, const uint8_t* ad, unsigned adLength, const uint8_t* input,
               unsigned inputLength, uint8_t* output, uint8_t* tag, unsigned tagBytes, Direction direction) const;

    // Ciphertext || tag. Misuse logs a failed invariant and gives a null array.
    QByteArray encrypt(const QByteArray& nonce, const QByteArray& plaintext, unsigned tagBytes) const;
    // Takes ciphertext || tag; null on misuse (logged) or on a wrong tag (not logged).
    QByteArray decrypt(const QByteArray& nonce, const QByteArray& encrypted, unsigned tagBytes) const;

    // nonce(16 random bytes) || ciphertext || tag(16); null for an invalid key or null plaintext.
    QByteArray encrypt(const QByteArray& plaintext) const;
    // Opens the sealed form; null for an invalid key, a null input or a wrong tag.
    QByteArray decrypt(const QByteArray& sealed) const;

    // Buffer forms for callers that own the output; misuse throws RuntimeException.
    // out takes length + tagBytes bytes.
    bool encrypt(const QByteArray& nonce, const char* plaintext, int length, const char* ad, int adLength,
                 unsigned tagBytes, char* out) const;
    // out takes length - tagBytes bytes, written even when the tag does not match.
    // Returns whether the tag matched.
    bool decrypt(const QByteArray& nonce, const char* data, int length, const char* ad, int adLength,
                 unsigned tagBytes, char* out) const;
    bool encrypt(const QByteArray& nonce, const char* plaintext, int length, unsigned tagBytes, char* out) const;
    bool decrypt(const QByteArray& nonce, const char* data, int length, unsigned tagBytes, char* out) const;

private:
    ByteArray _key;
};
