#pragma once

// Limits of the realm code. None of them is part of a format: changing one
// changes what this device accepts, not what it writes.

namespace Realm::Constants {

// The most persistent peers a client configuration may list. The device
// takes one lease per listed peer and keeps connecting to each, so a realm
// must not be able to make it hold unbounded leases; a configuration that
// lists more is refused as a whole.
inline constexpr int maxPersistentPeers = 10000;

} // namespace Realm::Constants
