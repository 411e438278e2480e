#pragma once

// Fixed values of the project formats. Peers and stored files depend on each
// of them: they were drawn once at random and must never change.

namespace Pylvan::Constants {

// The salt of the hash that breaks ties between two accepted versions of one
// access-control list member held for different devices (32 bytes). Every
// device must pick the same version. Changing it breaks every peer and every
// stored file.
inline constexpr char memberTieBreakSalt[32] = {
    '\xe5', '\x74', '\x2c', '\x10', '\xc1', '\x36', '\xf9', '\x4e', '\x6a', '\x96', '\xf1',
    '\x1e', '\x8a', '\x89', '\xa7', '\xd1', '\xe0', '\xd7', '\x49', '\x73', '\x12', '\x69',
    '\x7d', '\x81', '\xb9', '\xc3', '\xa3', '\x6d', '\xd6', '\xc4', '\x7b', '\x73'};

} // namespace Pylvan::Constants
