#pragma once

// Fixed values of the network's formats. Peers depend on each of them: they
// were drawn once at random and must never change.

namespace Networking::Constants {

// The seed of the sponge of every peer certificate signature (32 bytes), the
// same on every device of the network; it keeps certificate signatures apart
// from every other use of a device key. Changing it breaks every peer, every
// cached certificate file and the built-in certificates.
inline constexpr char certificateSigningConstant[32] = {
    '\x2d', '\x5d', '\xcd', '\xfb', '\xbb', '\x06', '\xc2', '\xf2', '\x6a', '\x49', '\x89',
    '\x1d', '\x6c', '\x7e', '\x13', '\x26', '\xbb', '\xd9', '\x2c', '\x06', '\xdc', '\xaa',
    '\xd4', '\xa6', '\x64', '\xd2', '\x20', '\x8f', '\xfc', '\x3e', '\xe7', '\xa5'};

// The public key of the name servers a device trusts unless the settings name
// another ("Networking/NameKey"), as base64url text of the 32-byte Ed25519
// key. Drawn once; its private half was not kept, so no name server can sign
// under it: a network that runs name servers configures its own key on every
// device. Changing it changes which name servers every device with the
// default setting believes.
inline constexpr char builtInNameKey[] = "NuxXnMV8IE0-QUdQ72EjeHZUaahyGQHSdNT0cuLwwQg";

} // namespace Networking::Constants
