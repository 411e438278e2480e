/*
 * Keeps a separate tick count per peer, so one busy peer cannot use up another's allowance. The
 * public methods take the mutex, while limiterFor and sweep expect it to be held already.
 */
#include "Wemba/Networking/PeerRateLimiter.h"

#include <QMutexLocker>

#include <algorithm>
#include <tuple>

namespace {
constexpr std::chrono::milliseconds peerWindow{60000};
}

PeerRateLimiter::PeerRateLimiter(int maximum, RateLimiter::Clock clock)
    : _maximum(maximum)
    , _clock(std::move(clock))
{
}

RateLimiter& PeerRateLimiter::limiterFor(const PeerKey& peer)
{
    auto it = _limiters.find(peer);
    if (it == _limiters.end())
        it = _limiters
                 .emplace(std::piecewise_construct, std::forward_as_tuple(peer),
                          std::forward_as_tuple(_maximum, peerWindow, _clock))
                 .first;
    return it->second;
}

RateLimiter* PeerRateLimiter::rateLimiterFor(const PeerKey& peer)
{
    QMutexLocker locker(&_mutex);
    return &limiterFor(peer);
}

bool PeerRateLimiter::addTick(const PeerKey& peer)
{
    QMutexLocker locker(&_mutex);
    // The result is taken before the sweep, which may erase entries.
    const bool admitted = limiterFor(peer).addTick();
    if (_limiters.size() >= _sweepAt)
        sweep();
    return admitted;
}

bool PeerRateLimiter::checkTick(const PeerKey& peer)
{
    QMutexLocker locker(&_mutex);
    const auto it = _limiters.find(peer);
    if (it == _limiters.end())
        return _maximum > 0;
    return it->second.checkTick();
}

std::size_t PeerRateLimiter::size() const
{
    QMutexLocker locker(&_mutex);
    return _limiters.size();
}

void PeerRateLimiter::sweep()
{
    for (auto it = _limiters.begin(); it != _limiters.end();) {
        if (it->second.isIdle())
            it = _limiters.erase(it);
        else
            ++it;
    }
    // With 1500 limiters left the next sweep waits for 3000; with 100 left, for 1024.
    _sweepAt = std::max(sweepThreshold, 2 * _limiters.size());
}
