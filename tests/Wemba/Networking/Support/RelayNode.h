#pragma once

#include "HubDevice.h"

#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/RPC/Session.h"
#include "Wemba/Networking/Relay/Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <functional>

// Devices on the loopback network for the relay tests: each serves the routed
// service, as a device with a routed listener does.
namespace RelayNodes {

// Runs the event loop until the condition holds or the time is up.
inline bool spinFor(const std::function<bool()>& condition, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

struct Node {
    explicit Node(QThreadPool& pool, bool routed = true) : device(pool)
    {
        LocalHub& own = *device.hub;
        if (routed)
            Relay::Client::install(device.map);
        own.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(own, Loopback::Interval(), Loopback::Interval(),
                                                              Loopback::Interval()));
        own.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), own, &own));
    }

    PeerKey peer() const { return device.peer(); }
    LocalHub& hub() { return *device.hub; }
    // Learns the other device's loopback address and the procedures it serves.
    void meet(Node& other)
    {
        QStringList addresses;
        for (const QUrl& address : other.hub().addresses())
            addresses.append(address.toString());
        hub().certificates().addCertificate(other.device.certificate(addresses, other.device.map.identifiers()),
                                            false);
    }
    // The relay client of this device's session with the router.
    Relay::Client* clientFor(const PeerKey& router)
    {
        RPC::Connection* connection = hub().lookupConnection(router);
        auto* session = connection ? qobject_cast<RPC::Session*>(connection->resolve()) : nullptr;
        return session ? &session->router() : nullptr;
    }

    HubDevices::Device device;
};

} // namespace RelayNodes
