#pragma once

#include <QtGlobal>

// Times and limits of file locks. The times are what every realm expects of
// a device; the limits only bound what this device accepts.
namespace FileLock::Constants {

// A lock asked for without an expiration, and a renewal, last this long
// from the moment they are sent.
inline constexpr qint64 lockSeconds = 1800;
// The cache warns this long before a lock ends; the client renews then.
inline constexpr qint64 warningLeadSeconds = 240;
// A firing of the cache's clock counts a lock that ends within this much of
// the firing as ended.
inline constexpr qint64 firingSlackSeconds = 1;
// The text of "version" in every lock message.
inline constexpr char version[] = "1";

// The shortest and longest single run of the cache's clock. A shorter wait
// would spin the thread; a longer one is re-armed when it ends.
inline constexpr qint64 minTimerMs = 1;
inline constexpr qint64 maxTimerMs = qint64(24) * 3600 * 1000;

// The most locks one realm's cache holds. A realm that grants or pushes more
// gets the rest refused, so that it cannot make the device hold unbounded
// memory.
inline constexpr int maxLocksPerRealm = 10000;
// The longest path, in UTF-16 code units, that a lock may name.
inline constexpr int maxPathLength = 4096;
// The size of a project uuid; a lock naming anything else names no project.
inline constexpr int projectUuidBytes = 16;

} // namespace FileLock::Constants
