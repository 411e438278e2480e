#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QHash>
#include <QMetaObject>
#include <QMutex>

#include <memory>

namespace Packet {

class Hub;

// A handle that keeps one device wanted: while its scoreboard exists, every
// live lease adds one to the device's count. Leases may be made, copied and
// destroyed on any thread, also after the hub and its scoreboard are gone
// (then they do nothing). A default-made lease holds nothing.
class Lease {
public:
    // The lease counts of one hub, always held by a std::shared_ptr that the
    // hub makes. The first lease on a device asks the hub to connect to it.
    class Scoreboard {
    public:
        explicit Scoreboard(Hub& hub);
        ~Scoreboard();
        Scoreboard(const Scoreboard&) = delete;
        Scoreboard& operator=(const Scoreboard&) = delete;

        // Counts a lease; the step from 0 to 1 calls the hub's connect
        // (outside the lock), unless the hub is gone.
        void up(const PeerKey& peer);
        // Uncounts a lease: true while the device is still wanted. Never
        // calls the hub.
        bool down(const PeerKey& peer);
        // True while the device has a live lease.
        bool wanted(const PeerKey& peer) const;
        // The number of live leases on the device.
        unsigned int count(const PeerKey& peer) const;

    private:
        mutable QMutex _mutex;
        // An entry, once made, stays at count 0.
        QHash<PeerKey, unsigned int> _counts;
        Hub* _hub;
        QMetaObject::Connection _hubDestroyed;
    };

    Lease() = default;
    // Only the hub's lease() makes one.
    Lease(const std::shared_ptr<Scoreboard>& scoreboard, const PeerKey& peer);
    Lease(const Lease& other);
    Lease(Lease&& other) noexcept;
    Lease& operator=(const Lease& other);
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    const PeerKey& peer() const { return _peer; }

private:
    void release();

    std::weak_ptr<Scoreboard> _scoreboard;
    PeerKey _peer;
};

} // namespace Packet
