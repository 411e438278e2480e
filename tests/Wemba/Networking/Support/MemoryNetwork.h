#pragma once

#include "MemorySocket.h"

#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/PacketConnector.h"
#include "Wemba/Networking/Stream/Initiator.h"
#include "Wemba/Networking/Stream/Receiver.h"

#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

// Hubs of one process joined by in-memory stream sockets. Each hub is
// reachable at "memory://<name>"; dialling runs the real transport handshake
// over a linked socket pair, the dialled hub receiving its end as an incoming
// candidate.
class MemoryNetwork {
public:
    // Both ends of a link know which device dialled it; of two links between
    // the same devices, both sides keep the one the smaller key dialled, as
    // a real transport decides alike on both ends.
    class Socket : public MemorySocket {
    public:
        explicit Socket(const PeerKey& dialler) : _dialler(dialler) {}
        int compare(const Stream::Socket& other) const override
        {
            if (&other == this)
                return 0;
            const auto* link = dynamic_cast<const Socket*>(&other);
            if (!link || link->_dialler == _dialler)
                return MemorySocket::compare(other);
            return _dialler < link->_dialler ? 1 : -1;
        }

    private:
        PeerKey _dialler;
    };

    class Connector : public Packet::Connector {
    public:
        Connector(MemoryNetwork& network, LocalHub& own) : _network(network), _own(own) {}

        std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> connectTo(const QUrl& url,
                                                                                             const PeerKey& peer,
                                                                                             QObject* parent) override
        {
            ++calls;
            LocalHub* target = _network._hubs.value(url.host());
            if (!target)
                return nullptr;
            auto* dialling = new Socket(_own.peerKey());
            auto* accepting = new Socket(_own.peerKey());
            MemorySocket::link(*dialling, *accepting);
            target->addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
                new Stream::Receiver(MemorySocketPtr(accepting), target->privateKey(), nullptr)));
            return std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>(
                new Stream::Initiator(MemorySocketPtr(dialling), _own.privateKey(), peer, true, parent));
        }

        int calls = 0;

    private:
        MemoryNetwork& _network;
        LocalHub& _own;
    };

    // Makes the hub reachable under the name and lets it dial the others;
    // returns its connector.
    Connector& join(const QString& name, LocalHub& hub)
    {
        _hubs.insert(name, &hub);
        auto connector = std::make_unique<Connector>(*this, hub);
        Connector& added = *connector;
        hub.connectMultiplexer().addConnector(QStringLiteral("memory"), std::move(connector));
        return added;
    }

    void leave(const QString& name) { _hubs.remove(name); }

    static QString address(const QString& name) { return QStringLiteral("memory://") + name; }

private:
    QMap<QString, LocalHub*> _hubs;
};
