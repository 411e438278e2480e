#pragma once

// Fixed values of the cryptographic protocols and formats. Peers and stored
// files depend on each of them: they were drawn once at random and must never
// change.

namespace Cryptography::Constants {

// The nonce of the request block of the connection handshake (4 bytes).
// Changing it breaks every peer and every stored file.
inline constexpr char handshakeRequestLabel[4] = {'\x6f', '\xd8', '\x09', '\x8e'};

// The nonce of the response block of the connection handshake (4 bytes).
// Changing it breaks every peer and every stored file.
inline constexpr char handshakeResponseLabel[4] = {'\x83', '\x4d', '\x7b', '\x73'};

// The prefix of every convergent-encryption key derivation (32 bytes): it
// fixes the content key and the ciphertext of every stored chunk.
// Changing it breaks every peer and every stored file.
inline constexpr char convergentEncryptionPrefix[32] = {
    '\x67', '\x81', '\x9b', '\xd8', '\xff', '\x1e', '\x96', '\x8b', '\x18', '\xc9', '\xcd',
    '\x4d', '\xf3', '\x83', '\x6e', '\xad', '\xdf', '\xb1', '\x0c', '\x92', '\xe1', '\xb9',
    '\x74', '\xf5', '\x40', '\x20', '\x4e', '\x3e', '\xaf', '\xad', '\x06', '\xd3'};

} // namespace Cryptography::Constants
