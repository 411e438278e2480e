/*
 * Absorbs bytes by XOR into the first 136 bytes of a 200-byte Keccak state and squeezes output
 * from the same bytes, permuting between blocks. A flag and an offset track the phase: the offset
 * runs from 0 to rate, and a full block waits there until more input, padding or more output needs
 * the permutation. Public methods open write access before calling helpers that expect an open
 * state. The static pad and squeeze take state, flag and offset as parameters, so they serve both
 * the sponge and its scratch copy.
 */
#include "Wemba/Cryptography/Sponge.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Logging/Log.h"

#include <algorithm>
#include <cstring>

// absorbLocked steps its input by rate after absorbBlocks has consumed whole blocks, so differing
// sizes would skip or repeat input.
static_assert(Sponge::rate == KeccakF1600::rateBytes, "the sponge absorbs whole blocks with the permutation's own loop");

namespace {
constexpr unsigned stateBytes = KeccakF1600::stateBytes;
} // namespace

Sponge::Sponge(const QByteArray& seed, bool allowAnySeedSize) : _state(stateBytes)
{
    if (!allowAnySeedSize)
        WEMBA_ASSERT(seed.size() == seedBytes);
    absorb(seed);
}

Sponge::Sponge(const QByteArray& seed, bool allowAnySeedSize, HeldOpen)
    : _state(stateBytes, SecureByteArray::heldOpen)
{
    if (!allowAnySeedSize)
        WEMBA_ASSERT(seed.size() == seedBytes);
    absorb(seed);
}

// The state fills the first stateBytes and the scratch copy lies right behind it; hasScratch()
// tells the layouts apart by the buffer's size.
Sponge::Sponge(const QByteArray& seed, bool allowAnySeedSize, WithScratch) : _state(2 * stateBytes)
{
    if (!allowAnySeedSize)
        WEMBA_ASSERT(seed.size() == seedBytes);
    absorb(seed);
}

Sponge::Sponge(const QByteArray& seed, bool allowAnySeedSize, HeldOpen, WithScratch)
    : _state(2 * stateBytes, SecureByteArray::heldOpen)
{
    if (!allowAnySeedSize)
        WEMBA_ASSERT(seed.size() == seedBytes);
    absorb(seed);
}

Sponge::Sponge(const Sponge& other) : _state(stateBytes), _squeezing(other._squeezing), _position(other._position)
{
    copyStateFrom(other);
}

Sponge::Sponge(const Sponge& other, HeldOpen)
    : _state(stateBytes, SecureByteArray::heldOpen), _squeezing(other._squeezing), _position(other._position)
{
    copyStateFrom(other);
}

Sponge::Sponge(Sponge&& other)
    : _state(other._state.size()), _squeezing(other._squeezing), _position(other._position)
{
    // A held-open buffer is never swapped, so its bytes are copied, scratch half included. The
    // source needs no ReadAccess here because it holds access of its own.
    if (other._state.isHeldOpen()) {
        SecureByteArray::WriteAccess access(_state);
        std::memcpy(_state.data(), other._state.data(), _state.size());
    } else {
        _state.swap(other._state);
    }
}

Sponge::Sponge(const Sponge& other, const QByteArray& data)
    : _state(stateBytes), _squeezing(other._squeezing), _position(other._position)
{
    // Held across both steps: the access inside copyStateFrom then only raises the count, and
    // absorbLocked finds the state open.
    SecureByteArray::WriteAccess access(_state);
    copyStateFrom(other);
    absorbLocked(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<unsigned>(data.size()));
}

Sponge::Sponge(const Sponge& other, const ByteArray& data)
    : _state(stateBytes), _squeezing(other._squeezing), _position(other._position)
{
    SecureByteArray::WriteAccess access(_state);
    copyStateFrom(other);
    absorbLocked(data.uchar(), static_cast<unsigned>(data.size()));
}

// Leaves the flag and offset to the caller, which must take them from the same source, or the
// state would be continued at the wrong place.
void Sponge::copyStateFrom(const Sponge& other)
{
    SecureByteArray::WriteAccess access(_state);
    SecureByteArray::ReadAccess source(other._state);
    std::memcpy(_state.data(), other._state.data(), stateBytes);
}

Sponge& Sponge::operator=(const Sponge& other)
{
    if (this != &other) {
        // Every state has the same size, so the bytes are copied over in
        // place; a state held open changes no protection for it. A scratch
        // state on either side is left alone.
        copyStateFrom(other);
        _squeezing = other._squeezing;
        _position = other._position;
    }
    return *this;
}

void Sponge::absorb(const unsigned char* data, unsigned n)
{
    if (n == 0) {
        // Only the switch back to absorbing; the state is not touched.
        if (_squeezing) {
            _squeezing = false;
            _position = 0;
        }
        return;
    }
    SecureByteArray::WriteAccess access(_state);
    absorbLocked(data, n);
}

void Sponge::absorb(const SecureByteArray& data)
{
    SecureByteArray::ReadAccess readAccess(data);
    SecureByteArray::WriteAccess access(_state);
    absorbLocked(data.data(), static_cast<unsigned>(data.size()));
}

void Sponge::absorb(const QByteArray& data)
{
    absorb(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<unsigned>(data.size()));
}

void Sponge::absorbLocked(const unsigned char* data, unsigned n)
{
    unsigned char* state = _state.data();
    if (_squeezing) {
        // No permutation at the switch: the message starts over the squeezed bytes.
        _squeezing = false;
        _position = 0;
    }
    // Example from offset 100 with 300 bytes: 36 fill the block, the permutation runs, one whole
    // block of 136 goes through absorbBlocks, and the last 128 leave the offset at 128.
    while (n > 0) {
        if (_position == rate) {
            KeccakF1600::keccup(state, true);
            _position = 0;
        }
        if (_position == 0 && n > rate) {
            // Whole blocks with more input behind them are XORed and permuted
            // in one pass; the last 1 to 136 bytes wait as before.
            const unsigned blocks = (n - 1) / rate;
            // For 272 bytes (n - 1) / rate is 1, not 2: the second block stays at offset rate
            // until further input or padding permutes it.
            KeccakF1600::absorbBlocks(state, data, blocks);
            data += blocks * rate;
            n -= blocks * rate;
        }
        const unsigned count = std::min(rate - _position, n);
        memxor(state + _position, data, count);
        _position += count;
        data += count;
        n -= count;
    }
}

void Sponge::pad(uint8_t domainSeparationBits, unsigned numDomainSeparationBits)
{
    SecureByteArray::WriteAccess access(_state);
    padLocked(domainSeparationBits, numDomainSeparationBits);
}

void Sponge::padLocked(uint8_t domainSeparationBits, unsigned numDomainSeparationBits)
{
    pad(_state.data(), _squeezing, _position, domainSeparationBits, numDomainSeparationBits);
}

void Sponge::pad(unsigned char* state, bool& squeezing, uint32_t& position, uint8_t domainSeparationBits,
                 unsigned numDomainSeparationBits)
{
    WEMBA_ASSERT(!squeezing);
    WEMBA_ASSERT(numDomainSeparationBits <= 6);
    const unsigned domainSepMask = (1u << numDomainSeparationBits) - 1;
    WEMBA_ASSERT((domainSeparationBits & (~domainSepMask)) == 0);
    if (position == rate) {
        KeccakF1600::keccup(state, true);
        position = 0;
    }
    // The marker bit sits just above the domain bits: no bits give 0x01, the two bits 10 give
    // 0x06. At most six bits keep it below 0x80, so at offset 135 both ends of the padding fit in
    // one byte, as in 0x01 ^ 0x80 = 0x81.
    state[position] ^= static_cast<unsigned char>(domainSeparationBits | (1u << numDomainSeparationBits));
    state[rate - 1] ^= 0x80;
    KeccakF1600::keccup(state, true);
    squeezing = true;
    position = 0;
}

// Successive calls continue the output: after 100 bytes, a request for 50 takes the 36 left in the
// block, permutes and takes 14 more. The first call pads, even for n = 0.
void Sponge::squeeze(unsigned char* state, bool& squeezing, uint32_t& position, unsigned char* out, unsigned n)
{
    if (!squeezing)
        pad(state, squeezing, position, 0, 0);
    while (n > 0) {
        if (position == rate) {
            KeccakF1600::keccup(state, true);
            position = 0;
        }
        const unsigned count = std::min(rate - position, n);
        std::memcpy(out, state + position, count);
        position += count;
        out += count;
        n -= count;
    }
}

void Sponge::squeeze(unsigned char* out, unsigned n)
{
    SecureByteArray::WriteAccess access(_state);
    squeeze(_state.data(), _squeezing, _position, out, n);
}

void Sponge::squeezeCopy(unsigned char* out, unsigned n)
{
    if (!hasScratch()) {
        Sponge copy(*this, heldOpen);
        copy.squeeze(out, n);
        return;
    }
    SecureByteArray::WriteAccess access(_state);
    unsigned char* scratch = _state.data() + stateBytes;
    std::memcpy(scratch, _state.data(), stateBytes);
    // Local flag and offset: the squeeze moves these and the scratch bytes, so the sponge itself
    // can go on from where it was.
    bool squeezing = _squeezing;
    uint32_t position = _position;
    squeeze(scratch, squeezing, position, out, n);
    clearMemory(scratch, static_cast<int>(stateBytes));
}

QByteArray Sponge::squeeze(unsigned n)
{
    QByteArray out(static_cast<int>(n), Qt::Uninitialized);
    squeeze(reinterpret_cast<unsigned char*>(out.data()), n);
    return out;
}

void Sponge::clear()
{
    SecureByteArray::WriteAccess access(_state);
    // The whole buffer is wiped, a scratch half included.
    clearMemory(_state.data(), static_cast<int>(_state.size()));
    _squeezing = false;
    _position = 0;
}
