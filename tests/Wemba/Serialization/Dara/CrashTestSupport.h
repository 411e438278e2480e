#pragma once

// Helpers shared by the kill-at-random-points tests of the Dara files and store.

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace DaraCrashTest {

// SplitMix64: the deterministic stream the writers and the checkers both
// derive keys and values from.
inline std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The next length bytes of the stream, eight per step.
inline QByteArray splitmixBytes(std::uint64_t& state, int length)
{
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; i += 8) {
        const std::uint64_t word = splitmix(state);
        std::memcpy(bytes.data() + i, &word, std::size_t(std::min(8, length - i)));
    }
    return bytes;
}

// Writes one line straight to a file descriptor, so that what a killed child
// reported is on its pipe whatever point it died at.
inline void writeLine(int fd, const QByteArray& line)
{
    const QByteArray text = line + '\n';
    ssize_t done = 0;
    while (done < text.size()) {
        const ssize_t result = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (result <= 0)
            return;
        done += result;
    }
}

} // namespace DaraCrashTest
