#pragma once

#include <QByteArray>

namespace ContentAddressed {

// Every key of a content-addressed store is this long.
constexpr int keySize = 32;

// The key of a value: Hash::parallelKeccak_256, that is Keccak-256 of a value
// of up to 65535 bytes, and Keccak-256 of the digests of its 32768-byte
// segments for a longer one. Peers compute the same keys. Blocks until the key
// is known; the segments of a large value are hashed on Qt's global pool.
QByteArray keyFor(const QByteArray& value);

} // namespace ContentAddressed
