/*
 * Limits events per source and in total by storing one time per budget instead of a counter. admit
 * checks both times, then charges both, making room first if a new source meets a full table.
 */
#include "Wemba/Networking/SourceRateLimiter.h"

#include <algorithm>
#include <cstring>

SourceRateLimiter::SourceRateLimiter(Rate perSource, Rate total, std::size_t maxSources, Clock clock)
    : _perSource(perSource)
    , _total(total)
    , _maxSources(std::max<std::size_t>(maxSources, 1))
    , _clock(std::move(clock))
{
    _timer.start();
}

SourceRateLimiter::Address SourceRateLimiter::addressOf(const QHostAddress& source)
{
    // IPv4 addresses in their IPv4-mapped IPv6 form, so that each has one.
    Address address{};
    bool isIpv4 = false;
    const quint32 ipv4 = source.toIPv4Address(&isIpv4);
    if (isIpv4) {
        address[10] = address[11] = 0xff;
        for (int i = 0; i < 4; ++i)
            address[std::size_t(12 + i)] = quint8(ipv4 >> (24 - 8 * i));
    } else {
        const Q_IPV6ADDR ipv6 = source.toIPv6Address();
        std::memcpy(address.data(), ipv6.c, address.size());
    }
    return address;
}

bool SourceRateLimiter::fits(qint64 next, const Rate& rate, qint64 now)
{
    // With burst 3 and interval 100, events at one moment see leads of 0, 100 and 200 and pass;
    // the fourth sees 300 and is refused.
    return rate.burst > 0 && next - now <= qint64(rate.burst - 1) * rate.intervalMs;
}

qint64 SourceRateLimiter::charged(qint64 next, const Rate& rate, qint64 now)
{
    // Starting from now when next has passed keeps idle time from adding up beyond the burst.
    return std::max(next, now) + rate.intervalMs;
}

void SourceRateLimiter::makeRoom(qint64 now)
{
    const std::size_t before = _sources.size();
    for (auto it = _sources.begin(); it != _sources.end();) {
        if (it->second <= now)
            it = _sources.erase(it);
        else
            ++it;
    }
    // Of 100 sources, freeing 24 clears the table and freeing 25 does not.
    if ((before - _sources.size()) * 4 < before)
        _sources.clear();
}

bool SourceRateLimiter::admit(const QHostAddress& source)
{
    const qint64 now = _clock ? _clock() : _timer.elapsed();
    const Address address = addressOf(source);
    auto it = _sources.find(address);
    const qint64 next = it == _sources.end() ? now : it->second;
    if (!fits(next, _perSource, now) || !fits(_totalNext, _total, now))
        return false;
    _totalNext = charged(_totalNext, _total, now);
    if (it == _sources.end()) {
        if (_sources.size() >= _maxSources)
            makeRoom(now);
        it = _sources.emplace(address, now).first;
    }
    it->second = charged(it->second, _perSource, now);
    return true;
}
