#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketConnector.h"

#include <QMutex>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>

namespace Packet {
class Connecting;
}

// The table from URL scheme to the one connector that dials it. The first
// connector registered for a scheme stays. Usable from any thread; the
// connector's own connectTo runs under the table's lock, so a connector must
// not call back into the multiplexer.
class ConnectMultiplexer {
public:
    ConnectMultiplexer();
    ~ConnectMultiplexer();
    ConnectMultiplexer(const ConnectMultiplexer&) = delete;
    ConnectMultiplexer& operator=(const ConnectMultiplexer&) = delete;

    // A second connector for a registered scheme is destroyed.
    void addConnector(const QString& scheme, std::unique_ptr<Packet::Connector> connector);
    bool canConnect(const QUrl& address) const;
    // The candidate of the scheme's connector, or null for an empty or
    // unregistered scheme (no connector is called then).
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& address,
                                                                                        const PeerKey& peer,
                                                                                        QObject* parent) const;

private:
    mutable QMutex _mutex;
    std::map<QString, std::unique_ptr<Packet::Connector>> _connectors;
};
