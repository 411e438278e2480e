#include "Wemba/Cryptography/Sponge.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Logging/Log.h"

#include <algorithm>
#include <cstring>

static_assert(Sponge::rate == KeccakF1600::rateBytes, "the sponge absorbs whole blocks with the permutation's own loop");

Sponge::Sponge(const QByteArray& seed, bool allowAnySeedSize) : _state(KeccakF1600::stateBytes)
{
    if (!allowAnySeedSize)
        WEMBA_ASSERT(seed.size() == seedBytes);
    absorb(seed);
}

Sponge::Sponge(const QByteArray& seed, bool allowAnySeedSize, HeldOpen)
    : _state(KeccakF1600::stateBytes, SecureByteArray::heldOpen)
{
    if (!allowAnySeedSize)
        WEMBA_ASSERT(seed.size() == seedBytes);
    absorb(seed);
}

Sponge::Sponge(const Sponge& other)
    : _state(other._state), _squeezing(other._squeezing), _position(other._position)
{
}

Sponge::Sponge(const Sponge& other, HeldOpen)
    : _state(other._state, SecureByteArray::heldOpen), _squeezing(other._squeezing), _position(other._position)
{
}

Sponge::Sponge(Sponge&& other)
    : _state(other._state.size()), _squeezing(other._squeezing), _position(other._position)
{
    if (other._state.isHeldOpen()) {
        SecureByteArray::WriteAccess access(_state);
        std::memcpy(_state.data(), other._state.data(), _state.size());
    } else {
        _state.swap(other._state);
    }
}

Sponge::Sponge(const Sponge& other, const QByteArray& data)
    : _state(other._state.size()), _squeezing(other._squeezing), _position(other._position)
{
    SecureByteArray::WriteAccess access(_state);
    {
        SecureByteArray::ReadAccess source(other._state);
        std::memcpy(_state.data(), other._state.data(), _state.size());
    }
    absorbLocked(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<unsigned>(data.size()));
}

Sponge& Sponge::operator=(const Sponge& other)
{
    if (this != &other) {
        // Every state has the same size, so the bytes are copied over in
        // place; a state held open changes no protection for it.
        SecureByteArray::WriteAccess access(_state);
        SecureByteArray::ReadAccess source(other._state);
        std::memcpy(_state.data(), other._state.data(), _state.size());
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
    while (n > 0) {
        if (_position == rate) {
            KeccakF1600::keccup(state, true);
            _position = 0;
        }
        if (_position == 0 && n > rate) {
            // Whole blocks with more input behind them are XORed and permuted
            // in one pass; the last 1 to 136 bytes wait as before.
            const unsigned blocks = (n - 1) / rate;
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
    WEMBA_ASSERT(!_squeezing);
    WEMBA_ASSERT(numDomainSeparationBits <= 6);
    const unsigned domainSepMask = (1u << numDomainSeparationBits) - 1;
    WEMBA_ASSERT((domainSeparationBits & (~domainSepMask)) == 0);
    unsigned char* state = _state.data();
    if (_position == rate) {
        KeccakF1600::keccup(state, true);
        _position = 0;
    }
    state[_position] ^= static_cast<unsigned char>(domainSeparationBits | (1u << numDomainSeparationBits));
    state[rate - 1] ^= 0x80;
    KeccakF1600::keccup(state, true);
    _squeezing = true;
    _position = 0;
}

void Sponge::squeeze(unsigned char* out, unsigned n)
{
    SecureByteArray::WriteAccess access(_state);
    if (!_squeezing)
        padLocked(0, 0);
    unsigned char* state = _state.data();
    while (n > 0) {
        if (_position == rate) {
            KeccakF1600::keccup(state, true);
            _position = 0;
        }
        const unsigned count = std::min(rate - _position, n);
        std::memcpy(out, state + _position, count);
        _position += count;
        out += count;
        n -= count;
    }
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
    clearMemory(_state.data(), static_cast<int>(_state.size()));
    _squeezing = false;
    _position = 0;
}
