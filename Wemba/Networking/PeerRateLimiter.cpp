#include "Wemba/Networking/PeerRateLimiter.h"

#include <QMutexLocker>

#include <tuple>

namespace {
constexpr std::chrono::milliseconds peerWindow{60000};
}

PeerRateLimiter::PeerRateLimiter(int maximum, RateLimiter::Clock clock)
    : _maximum(maximum)
    , _clock(std::move(clock))
{
}

RateLimiter* PeerRateLimiter::rateLimiterFor(const PeerKey& peer)
{
    QMutexLocker locker(&_mutex);
    auto it = _limiters.find(peer);
    if (it == _limiters.end())
        it = _limiters
                 .emplace(std::piecewise_construct, std::forward_as_tuple(peer),
                          std::forward_as_tuple(_maximum, peerWindow, _clock))
                 .first;
    return &it->second;
}

bool PeerRateLimiter::addTick(const PeerKey& peer)
{
    return rateLimiterFor(peer)->addTick();
}

bool PeerRateLimiter::checkTick(const PeerKey& peer)
{
    return rateLimiterFor(peer)->checkTick();
}
