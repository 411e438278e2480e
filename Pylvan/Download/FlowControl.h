#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <cstddef>
#include <map>
#include <optional>

// Leases for requests in flight, one per request, spread over the known
// peers: a global limit, divided evenly (rounded up) into a per-peer limit,
// and peers taking turns in key order. No lock of its own: the content
// downloader uses it under its mutex, on its thread.
//
//   FlowControl flow(16);
//   flow.addPeer(peer);
//   if (std::optional<FlowControl::Lease> lease = flow.next())
//       start(lease->peer(), std::move(*lease));   // released when destroyed
class FlowControl {
public:
    // One request in flight on a peer. Move-only; a moved-from lease, or one
    // whose peer was removed meanwhile, changes nothing when destroyed.
    class Lease {
    public:
        Lease(const PeerKey& peer, FlowControl& flowControl);
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        const PeerKey& peer() const { return _peer; }

    private:
        void release();

        PeerKey _peer;
        FlowControl* _flowControl;
    };

    explicit FlowControl(const unsigned long& maxInFlight);

    void setMaxInFlight(const unsigned long& maxInFlight);
    // ceil(global limit / number of peers).
    void updateMaxLimitPerBucket();
    void addPeer(const PeerKey& peer);
    void removePeer(const PeerKey& peer);
    // The first peer after the last one served (in key order, wrapping
    // around) that is below the per-peer limit; none after a full circle.
    std::optional<Lease> next();
    // A lease on this peer if it is known and below the per-peer limit; the
    // turn is not moved.
    std::optional<Lease> next(const PeerKey& peer);
    void leaseAdded(const PeerKey& peer);
    void leaseExpired(const PeerKey& peer);
    // The leases each known peer holds now.
    std::map<PeerKey, unsigned int> getQueuedDownloads() const { return _buckets; }
    std::size_t maxLimitPerBucket() const { return _maxLimitPerBucket; }

private:
    std::map<PeerKey, unsigned int> _buckets;
    PeerKey _lastPeer;
    std::size_t _maxInFlight;
    std::size_t _maxLimitPerBucket;
};
