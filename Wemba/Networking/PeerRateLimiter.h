#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RateLimiter.h"

#include <QMutex>

#include <map>

// One rate limiter per remote device, each with a window of a minute.
// Limiters are made on first use and live as long as this object.
class PeerRateLimiter {
public:
    explicit PeerRateLimiter(int maximum, RateLimiter::Clock clock = {});

    PeerRateLimiter(const PeerRateLimiter&) = delete;
    PeerRateLimiter& operator=(const PeerRateLimiter&) = delete;

    RateLimiter* rateLimiterFor(const PeerKey& peer);
    bool addTick(const PeerKey& peer);
    bool checkTick(const PeerKey& peer);

private:
    const int _maximum;
    RateLimiter::Clock _clock;
    std::map<PeerKey, RateLimiter> _limiters;
    QMutex _mutex;
};
