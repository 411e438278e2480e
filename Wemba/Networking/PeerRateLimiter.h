#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RateLimiter.h"

#include <QMutex>

#include <map>

// One rate limiter per remote device, each with a window of a minute.
// Limiters are made by the first addTick of a device; checkTick for a device
// without one makes none. Once the map has grown to twice its size after the
// last sweep (and at least sweepThreshold), addTick drops the limiters
// without an event in the window, so that keys named once by strangers do
// not pile up.
class PeerRateLimiter {
public:
    static constexpr std::size_t sweepThreshold = 1024;

    explicit PeerRateLimiter(int maximum, RateLimiter::Clock clock = {});

    PeerRateLimiter(const PeerRateLimiter&) = delete;
    PeerRateLimiter& operator=(const PeerRateLimiter&) = delete;

    // The device's limiter, made when missing. It stays valid until a sweep
    // finds it idle.
    RateLimiter* rateLimiterFor(const PeerKey& peer);
    bool addTick(const PeerKey& peer);
    bool checkTick(const PeerKey& peer);

    // The number of limiters held.
    std::size_t size() const;

private:
    RateLimiter& limiterFor(const PeerKey& peer);
    void sweep();

    const int _maximum;
    RateLimiter::Clock _clock;
    std::map<PeerKey, RateLimiter> _limiters;
    std::size_t _sweepAt = sweepThreshold;
    mutable QMutex _mutex;
};
