#pragma once

// Two or more devices of one process, each a real local hub with a TCP
// listener on 127.0.0.1 and a "tcp" connector, for the statistics tests.
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"

#include <QUrl>

namespace StatisticsHubs {

// Gives the device's hub a listener on 127.0.0.1 and a "tcp" connector; the
// listening URL.
inline QUrl addTcp(HubDevices::Device& device)
{
    LocalHub& hub = *device.hub;
    auto listener = std::unique_ptr<TCP::Listener, DelayedDestructor<Packet::Listener>>(
        new TCP::Listener(QHostAddress(QHostAddress::LocalHost), {}, false, 0, false, hub.nameClient(), hub));
    const quint16 port = listener->port();
    hub.listeners().emplace_back(std::move(listener));
    hub.connectMultiplexer().addConnector(QStringLiteral("tcp"),
                                          std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient()));
    return QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
}

// Dials the other device's URL from the device and waits until both hubs
// hold the session; false when it does not come up.
inline bool connect(HubDevices::Device& from, HubDevices::Device& to, const QUrl& url)
{
    auto candidate = from.hub->connectTo(url, to.peer(), nullptr);
    if (!candidate)
        return false;
    from.hub->addConnecting(std::move(candidate));
    return pumpUntil([&] { return from.hub->isConnectedTo(to.peer()) && to.hub->isConnectedTo(from.peer()); });
}

} // namespace StatisticsHubs
