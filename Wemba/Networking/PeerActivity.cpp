/*
 * Measures traffic per device: addBytes() feeds the current slot of a device's ring, and each
 * timer tick moves all rings on by one slot. Speeds are the ring's running total divided by the
 * ticks seen, up to the window's length. One mutex guards both maps, and a disconnect drops the
 * device from both.
 */
#include "Wemba/Networking/PeerActivity.h"

#include "Wemba/Networking/RPC/Hub.h"

#include <QMutexLocker>

void PeerActivity::Transfer::addBytesTransferred(unsigned long long bytes)
{
    _counters[_index] += bytes;
    _total += bytes;
}

void PeerActivity::Transfer::tickTimer()
{
    _index = (_index + 1) % windowSeconds;
    if (_ticks < windowSeconds)
        ++_ticks;
    // The slot entered holds the oldest bytes, which must leave the total before the slot is
    // cleared. Bytes counted in slot 0 stay through nine ticks and go on the tenth, when the index
    // wraps from 9 to 0.
    _total -= _counters[_index];
    _counters[_index] = 0;
}

float PeerActivity::Transfer::elapsedTimeSeconds() const
{
    const int milliseconds = _ticks * 1000;
    const float seconds = static_cast<float>(milliseconds) / 1000.0f;
    // Before the first tick a full second is assumed, which avoids a division by zero: 3000 bytes
    // give 3000 per second now and, if no more come, 1000 after three ticks.
    return seconds == 0.0f ? 1.0f : seconds;
}

quint64 PeerActivity::Transfer::bytesPerSecond() const
{
    return static_cast<quint64>(static_cast<float>(_total) / elapsedTimeSeconds());
}

PeerActivity::PeerActivity(RPC::Hub& hub, QObject* parent, std::chrono::milliseconds tickInterval)
    : QObject(parent)
    , _timer(new QTimer(this))
{
    connect(&hub, &Packet::Hub::disconnected, this, &PeerActivity::remoteDisconnected);
    connect(_timer, &QTimer::timeout, this, &PeerActivity::tickTimer);
    if (tickInterval.count() > 0) {
        _timer->setInterval(static_cast<int>(tickInterval.count()));
        _timer->start();
    }
}

void PeerActivity::addBytes(const PeerKey& peer, unsigned long long bytes)
{
    QMutexLocker locker(&_mutex);
    _transfers[peer].addBytesTransferred(bytes);
    // A call with 0 bytes still makes a transfer entry, but must not pass for recent traffic.
    if (bytes > 0)
        _lastBytes[peer] = std::chrono::steady_clock::now();
}

Speed PeerActivity::speedFor(const PeerKey& peer) const
{
    QMutexLocker locker(&_mutex);
    auto it = _transfers.constFind(peer);
    return Speed(it == _transfers.constEnd() ? 0 : it->bytesPerSecond());
}

std::optional<std::chrono::steady_clock::time_point> PeerActivity::lastBytesFor(const PeerKey& peer) const
{
    QMutexLocker locker(&_mutex);
    const auto it = _lastBytes.constFind(peer);
    if (it == _lastBytes.constEnd())
        return std::nullopt;
    return *it;
}

Speed PeerActivity::totalSpeed() const
{
    QMutexLocker locker(&_mutex);
    quint64 total = 0;
    for (const Transfer& transfer : _transfers)
        total += transfer.bytesPerSecond();
    return Speed(total);
}

void PeerActivity::remoteDisconnected(const PeerKey& peer)
{
    QMutexLocker locker(&_mutex);
    // A device that returns starts with an empty ring and no ticks, so its idle time does not
    // dilute the new rate.
    _transfers.remove(peer);
    _lastBytes.remove(peer);
}

void PeerActivity::tickTimer()
{
    QMutexLocker locker(&_mutex);
    for (Transfer& transfer : _transfers)
        transfer.tickTimer();
}
