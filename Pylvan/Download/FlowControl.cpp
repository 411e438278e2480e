/*
 * Counts the requests in flight on each peer and gives out leases while a peer is below its share
 * of the limit. Constructing a lease raises its peer's count and releasing it lowers the count, so
 * the counts follow the leases' lifetimes. A lease keeps a plain pointer to its FlowControl and
 * must not outlive it.
 */
#include "Pylvan/Download/FlowControl.h"

#include <cmath>

FlowControl::Lease::Lease(const PeerKey& peer, FlowControl& flowControl) : _peer(peer), _flowControl(&flowControl)
{
    _flowControl->leaseAdded(_peer);
}

FlowControl::Lease::Lease(Lease&& other) noexcept : _peer(other._peer), _flowControl(other._flowControl)
{
    other._peer = PeerKey();
    // The null pointer marks the lease as given away: its destructor then lowers no count, and the
    // move leaves the count as it was.
    other._flowControl = nullptr;
}

FlowControl::Lease& FlowControl::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        release();
        _peer = other._peer;
        _flowControl = other._flowControl;
        other._peer = PeerKey();
        other._flowControl = nullptr;
    }
    return *this;
}

FlowControl::Lease::~Lease()
{
    release();
}

void FlowControl::Lease::release()
{
    if (_flowControl)
        _flowControl->leaseExpired(_peer);
    _flowControl = nullptr;
    _peer = PeerKey();
}

FlowControl::FlowControl(const unsigned long& maxInFlight)
    : _maxInFlight(maxInFlight), _maxLimitPerBucket(maxInFlight)
{
}

void FlowControl::setMaxInFlight(const unsigned long& maxInFlight)
{
    _maxInFlight = maxInFlight;
    updateMaxLimitPerBucket();
}

void FlowControl::updateMaxLimitPerBucket()
{
    // Without a bucket no lease can be had; the next addPeer recomputes.
    if (_buckets.empty())
        return;
    // With a limit of 16 and 3 peers, 5.33 becomes 6, so up to 18 requests may run. A lower limit
    // takes no lease back.
    _maxLimitPerBucket = std::size_t(std::ceil(double(_maxInFlight) / double(_buckets.size())));
}

void FlowControl::addPeer(const PeerKey& peer)
{
    if (_buckets.emplace(peer, 0u).second)
        updateMaxLimitPerBucket();
}

void FlowControl::removePeer(const PeerKey& peer)
{
    if (_buckets.erase(peer) != 0)
        updateMaxLimitPerBucket();
}

std::optional<FlowControl::Lease> FlowControl::next()
{
    if (_buckets.empty())
        return std::nullopt;
    // The last peer served need not be known any more. With peers a, b, c, serving b starts at c,
    // and serving c wraps to a.
    auto start = _buckets.upper_bound(_lastPeer);
    if (start == _buckets.end())
        start = _buckets.begin();
    auto it = start;
    do {
        if (it->second < _maxLimitPerBucket) {
            _lastPeer = it->first;
            return Lease(it->first, *this);
        }
        if (++it == _buckets.end())
            it = _buckets.begin();
    } while (it != start);
    return std::nullopt;
}

std::optional<FlowControl::Lease> FlowControl::next(const PeerKey& peer)
{
    const auto it = _buckets.find(peer);
    if (it == _buckets.end() || it->second >= _maxLimitPerBucket)
        return std::nullopt;
    return Lease(peer, *this);
}

void FlowControl::leaseAdded(const PeerKey& peer)
{
    const auto it = _buckets.find(peer);
    if (it != _buckets.end())
        ++it->second;
}

void FlowControl::leaseExpired(const PeerKey& peer)
{
    const auto it = _buckets.find(peer);
    // A peer removed and added again starts at 0 while older leases may still expire; the unsigned
    // count must not wrap.
    if (it != _buckets.end() && it->second > 0)
        --it->second;
}
