#pragma once

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <QString>

#include <cstdint>

// Keys from passwords: Argon2i (version 1.3) with fixed costs, so that data
// sealed under a password opens again with the stored salt alone.
class KeyDerivation {
public:
    static constexpr uint64_t saltSize = 16;
    static constexpr unsigned long long opsLimit = 6;
    static constexpr size_t memLimit = 134217728; // 128 MiB

    // saltSize random bytes.
    static ByteArray generateSalt();
    // The key of the password and the first saltSize bytes of the salt; an
    // invalid key (and an Error line) for an empty password, a short salt or a
    // failed derivation. Takes 128 MiB and noticeable time on the calling thread.
    static SymmetricKey makeKey(const QString& password, const ByteArray& salt);
};
