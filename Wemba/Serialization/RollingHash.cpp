/*
 * Keeps a polynomial hash current while bytes pass through a circular window: the constructor
 * computes the factor with which update() later takes out the oldest byte.
 */
#include "Wemba/Serialization/RollingHash.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Constants.h"

using Serialization::Constants::rollingHashMultiplier;
using Serialization::Constants::rollingHashTable;

RollingHash::RollingHash(unsigned int windowSize)
    : _windowSize(windowSize), _window(windowSize, 0)
{
    // Square and multiply.
    uint64_t base = rollingHashMultiplier;
    // For a window of 5 (binary 101), the set bits multiply multiplier^1 and multiplier^4 into
    // _power.
    for (unsigned int exponent = windowSize; exponent != 0; exponent >>= 1) {
        if (exponent & 1)
            _power *= base;
        base *= base;
    }
}

void RollingHash::reset()
{
    // The old window bytes may stay: none is subtracted before _filled reaches the window size
    // again, and by then each has been overwritten.
    _position = 0;
    _filled = 0;
    _hash = 0;
}

void RollingHash::update(unsigned char byte)
{
    if (_windowSize == 0)
        throw RuntimeException(QStringLiteral("RollingHash: the window must hold at least one byte"), {}, HERE);
    if (_filled == _windowSize)
        _hash -= uint64_t(rollingHashTable[_window[_position]]) * _power;
    else
        ++_filled;
    _window[_position] = byte;
    if (++_position == _windowSize)
        _position = 0;
    _hash = (_hash + rollingHashTable[byte]) * rollingHashMultiplier;
}
