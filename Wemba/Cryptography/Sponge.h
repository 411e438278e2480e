#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Cryptography/SecureByteArray.h"

#include <QByteArray>

#include <cstdint>
#include <type_traits>

// A Keccak sponge with a 136-byte rate (Keccak[r = 1088, c = 512]) and the
// Keccak submission's pad10*1 padding (first padding byte 0x01). It is seeded
// at construction, absorbs any number of byte strings and squeezes output of
// any length; absorbing after squeezing starts a new message at offset 0 of
// the current state, which makes it a duplex transcript. Copies fork the
// transcript. The state lives in a SecureByteArray and is inaccessible between
// calls; a sponge made with a scratch state holds both in that one buffer.
// Copies and forks carry the state only, never a scratch state; a move takes
// over the whole buffer. Not for sharing between threads.
class Sponge {
public:
    static constexpr unsigned rate = 136;
    static constexpr unsigned capacity = 64;
    static constexpr int seedBytes = 32;

    // Tag of the constructors whose state stays open for writing from
    // construction to destruction: for a sponge that lives within one call
    // (a keyed hash, a key derivation, one handshake step), so that its
    // absorbs and squeezes, the copies taken from it and the copies assigned
    // to it change the page protection of its state once to open and once to
    // close.
    using HeldOpen = SecureByteArray::HeldOpen;
    static constexpr HeldOpen heldOpen{};

    // Tag of the constructors that give the sponge a scratch state beside its
    // own, in the same secure buffer, for squeezeCopy: a call that squeezes
    // keys from copies of a transcript then opens no second buffer for them.
    struct WithScratch {
    };
    static constexpr WithScratch withScratch{};

    // Holds the state open for writing for its scope, so that the absorbs,
    // squeezes and copies of one call change the protection of a closed,
    // long-lived state once to open and once to close, exceptions included.
    class Access {
    public:
        explicit Access(Sponge& sponge) : _access(sponge._state) {}

    private:
        SecureByteArray::WriteAccess _access;
    };

    // Unless allowAnySeedSize, the seed must have seedBytes bytes (asserted).
    Sponge(const QByteArray& seed, bool allowAnySeedSize);
    Sponge(const QByteArray& seed, bool allowAnySeedSize, HeldOpen);
    Sponge(const QByteArray& seed, bool allowAnySeedSize, WithScratch);
    Sponge(const QByteArray& seed, bool allowAnySeedSize, HeldOpen, WithScratch);
    Sponge(const Sponge& other);
    Sponge(const Sponge& other, HeldOpen);
    // Takes over the other's state buffer, with no protection change, and
    // leaves it a zero state that was never opened; a state held open is
    // copied instead, as it stays with its sponge.
    Sponge(Sponge&& other);
    // A fork of other that has absorbed data: the same as a copy followed by
    // absorb(data), with the new state opened once for both.
    Sponge(const Sponge& other, const QByteArray& data);
    // The same for secret data (a shared secret followed by a public key).
    Sponge(const Sponge& other, const ByteArray& data);
    // Copies the state into this sponge's own buffer, in place.
    Sponge& operator=(const Sponge& other);
    ~Sponge() = default;

    void absorb(const unsigned char* data, unsigned n);
    void absorb(const SecureByteArray& data);
    void absorb(const QByteArray& data);
    void pad(uint8_t domainSeparationBits, unsigned numDomainSeparationBits);
    void squeeze(unsigned char* out, unsigned n);
    QByteArray squeeze(unsigned n);
    // Squeezes n bytes from a copy of the sponge, which itself does not move:
    // what squeeze would give on a copy. With a scratch state the copy is made
    // there, wiped afterwards; without, in a buffer of its own.
    void squeezeCopy(unsigned char* out, unsigned n);
    bool hasScratch() const { return _state.size() > KeccakF1600::stateBytes; }

    // sizeof(T) output bytes read as a big-endian unsigned integer.
    template <typename T>
    T squeezeInt()
    {
        static_assert(std::is_integral<T>::value && std::is_unsigned<T>::value, "unsigned integers only");
        unsigned char bytes[sizeof(T)];
        squeeze(bytes, sizeof(T));
        T value = 0;
        for (unsigned i = 0; i < sizeof(T); ++i)
            value = static_cast<T>((value << 8) | bytes[i]);
        return value;
    }

    // All-zero absorbing state, without the seed.
    void clear();
    // Wipes the state and gives its buffer back now, as destruction would;
    // under an Access that is the one protection change left. The sponge is
    // not used again, only destroyed.
    void release() { _state.release(); }

private:
    void absorbLocked(const unsigned char* data, unsigned n);
    void padLocked(uint8_t domainSeparationBits, unsigned numDomainSeparationBits);
    // Padding and squeezing on a given state with its own flag and position.
    static void pad(unsigned char* state, bool& squeezing, uint32_t& position, uint8_t domainSeparationBits,
                    unsigned numDomainSeparationBits);
    static void squeeze(unsigned char* state, bool& squeezing, uint32_t& position, unsigned char* out, unsigned n);
    // A copy of the other's state, without its scratch state, opened once.
    void copyStateFrom(const Sponge& other);

    SecureByteArray _state;
    bool _squeezing = false;
    uint32_t _position = 0;
};
