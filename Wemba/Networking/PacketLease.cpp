/*
 * Counts the live leases of each device in a scoreboard and asks the hub to connect when a count
 * leaves 0. A lease refers to its scoreboard weakly: making or copying one calls up(), release()
 * calls down(), and move construction shifts the count without changing it. One mutex guards both
 * the counts and the hub pointer.
 */
#include "Wemba/Networking/PacketLease.h"

#include "Wemba/Networking/PacketHub.h"

#include <QMutexLocker>

#include <utility>

Packet::Lease::Scoreboard::Scoreboard(Hub& hub) : _hub(&hub)
{
    // Direct: the pointer is cleared on the thread that destroys the hub,
    // before the hub's memory goes.
    _hubDestroyed = QObject::connect(
        &hub, &QObject::destroyed, &hub,
        [this] {
            QMutexLocker lock(&_mutex);
            _hub = nullptr;
        },
        Qt::DirectConnection);
}

// The lambda captures this, so a hub that outlives the scoreboard must not run it any more.
Packet::Lease::Scoreboard::~Scoreboard() { QObject::disconnect(_hubDestroyed); }

void Packet::Lease::Scoreboard::up(const PeerKey& peer)
{
    Hub* hub = nullptr;
    {
        QMutexLocker lock(&_mutex);
        unsigned int& count = _counts[peer];
        // Three leases in a row reach the hub once; after a fall back to 0 the next lease reaches
        // it again.
        if (++count == 1)
            hub = _hub;
    }
    if (hub)
        hub->connect(peer);
}

bool Packet::Lease::Scoreboard::down(const PeerKey& peer)
{
    QMutexLocker lock(&_mutex);
    const auto it = _counts.find(peer);
    // Without the zero check the unsigned count would wrap to its maximum and the device would
    // stay wanted.
    if (it == _counts.end() || it.value() == 0)
        return false;
    return --it.value() > 0;
}

bool Packet::Lease::Scoreboard::wanted(const PeerKey& peer) const
{
    QMutexLocker lock(&_mutex);
    return _counts.value(peer, 0) > 0;
}

unsigned int Packet::Lease::Scoreboard::count(const PeerKey& peer) const
{
    QMutexLocker lock(&_mutex);
    return _counts.value(peer, 0);
}

Packet::Lease::Lease(const std::shared_ptr<Scoreboard>& scoreboard, const PeerKey& peer)
    : _scoreboard(scoreboard), _peer(peer)
{
    if (scoreboard)
        scoreboard->up(_peer);
}

Packet::Lease::Lease(const Lease& other) : _scoreboard(other._scoreboard), _peer(other._peer)
{
    if (const std::shared_ptr<Scoreboard> scoreboard = _scoreboard.lock())
        scoreboard->up(_peer);
}

// A move hands the count over: the moved-from lease holds nothing.
Packet::Lease::Lease(Lease&& other) noexcept
    : _scoreboard(std::move(other._scoreboard)), _peer(std::move(other._peer))
{
    other._scoreboard.reset();
}

Packet::Lease& Packet::Lease::operator=(const Lease& other)
{
    if (this != &other) {
        // Copying counts the new lease before the old one is released: with both on one device the
        // count goes 2, 3, 2.
        Lease copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Packet::Lease& Packet::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        // Must precede the overwrite, since release() finds its count through the old _scoreboard
        // and _peer.
        release();
        _scoreboard = std::move(other._scoreboard);
        _peer = std::move(other._peer);
        other._scoreboard.reset();
    }
    return *this;
}

Packet::Lease::~Lease() { release(); }

void Packet::Lease::release()
{
    if (const std::shared_ptr<Scoreboard> scoreboard = _scoreboard.lock())
        scoreboard->down(_peer);
    // Makes a second release() do nothing, so that a lease is uncounted once.
    _scoreboard.reset();
}
