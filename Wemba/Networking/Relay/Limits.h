#pragma once

#include <QtGlobal>

// Bounds that keep a hostile or stalled router from making a device hold
// unbounded state. Local choices: peers do not depend on them.
namespace Relay::Limits {

// Sealed packets a channel keeps for the router before it ends the connection.
inline constexpr int maximumQueuedPackets = 1024;
// Their total size.
inline constexpr qint64 maximumQueuedBytes = qint64(64) * 1024 * 1024;
// Polls of the router a channel holds open at once; a router keeps one.
inline constexpr int maximumWaitingPolls = 64;
// Routed connections one requester may hold open at a router.
inline constexpr int maximumRoutesPerRequester = 64;
// The client forgets the entries of ended connections once its table has
// grown past this many since the last sweep.
inline constexpr int connectionSweepThreshold = 64;
// How long a routed connection waits for the router's first poll before it
// ends: a route whose polls never start (its requester gave the attempt up,
// or the router lost it) carries nothing either way.
inline constexpr int firstPollMs = 10000;

} // namespace Relay::Limits
