// A property a fuzz target checks on every input: when it does not hold, the
// target says which and aborts, so that the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace FuzzSupport {

inline void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

} // namespace FuzzSupport
