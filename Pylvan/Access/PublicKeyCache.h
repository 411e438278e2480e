#pragma once

#include "Wemba/Cryptography/PublicKey.h"

#include <QByteArray>

#include <optional>

// The device and inviter keys that access-control checks build from the
// bytes of member records, one shared PublicKey per 32 bytes for the whole
// process: a check asked again for a key finds the handle made the first
// time, with its Curve25519 form already converted, instead of allocating
// and converting a new one for every member of every list it reads.
//
//   const std::optional<PublicKey> key = PublicKeyCache::from(bytes);
//
// Holds at most `capacity` keys; the next new key after that starts an empty
// cache (member lists are small, a flood of made-up keys cannot grow it
// without bound). Usable from any thread.
class PublicKeyCache {
public:
    static constexpr int capacity = 4096;

    // The key with these bytes, shared with earlier calls for the same bytes;
    // nothing unless there are 32 bytes.
    static std::optional<PublicKey> from(const QByteArray& bytes);
    // How many keys are held: for tests.
    static int size();
};
