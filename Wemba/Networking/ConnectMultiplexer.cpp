/*
 * Picks the connector for a URL by its scheme and lets it dial. Registration, lookup and dialling
 * take the same mutex, so a table entry cannot change while its connector runs.
 */
#include "Wemba/Networking/ConnectMultiplexer.h"

#include "Wemba/Networking/PacketConnecting.h"

#include <QMutexLocker>

ConnectMultiplexer::ConnectMultiplexer() = default;

ConnectMultiplexer::~ConnectMultiplexer() = default;

void ConnectMultiplexer::addConnector(const QString& scheme, std::unique_ptr<Packet::Connector> connector)
{
    // Dropping null here keeps every stored pointer usable; connectTo dereferences the entry
    // without a check.
    if (!connector)
        return;
    std::unique_ptr<Packet::Connector> refused;
    {
        QMutexLocker lock(&_mutex);
        // For a new scheme operator[] inserts a null slot, which is filled before the lock is
        // released, so canConnect and connectTo do not see it empty.
        auto& slot = _connectors[scheme];
        if (slot)
            refused = std::move(connector);
        else
            slot = std::move(connector);
    }
    // The refused connector is destroyed outside the lock.
}

bool ConnectMultiplexer::canConnect(const QUrl& address) const
{
    const QString scheme = address.scheme();
    if (scheme.isEmpty())
        return false;
    QMutexLocker lock(&_mutex);
    return _connectors.find(scheme) != _connectors.end();
}

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> ConnectMultiplexer::connectTo(
    const QUrl& address, const PeerKey& peer, QObject* parent) const
{
    const QString scheme = address.scheme();
    if (scheme.isEmpty())
        return nullptr;
    QMutexLocker lock(&_mutex);
    const auto it = _connectors.find(scheme);
    if (it == _connectors.end())
        return nullptr;
    return it->second->connectTo(address, peer, parent);
}
