#pragma once

// Fixed values of the record formats. Peers and stored files depend on each of
// them: they were drawn once at random and must never change.

namespace Model::Constants {

// The seed of the sponge of every record signature (32 bytes), the same on
// every device of the network. Changing it breaks every peer and every stored
// file.
inline constexpr char signingConstant[32] = {
    '\x5a', '\x69', '\xc0', '\x63', '\x3c', '\x04', '\xd7', '\xf0', '\xc3', '\x90', '\x61',
    '\x33', '\x52', '\x52', '\x70', '\x45', '\xb3', '\x8c', '\xd3', '\x3b', '\x87', '\xd7',
    '\xed', '\xeb', '\x1d', '\x1e', '\xfe', '\x73', '\x11', '\x32', '\x8c', '\xac'};

} // namespace Model::Constants
