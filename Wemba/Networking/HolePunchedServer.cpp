#include "Wemba/Networking/HolePunchedServer.h"

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/UDP/Connector.h"

#include <algorithm>

HolePunchedServer::HolePunchedServer(RPC::Hub& hub, UDP::Connector& connector, QObject* parent)
    : RPC::Server(parent), _hub(hub), _rendezvous(new RPC::EssentialService<PunchingService>(hub, this)),
      _connector(connector)
{
}

HolePunchedServer::~HolePunchedServer()
{
    // Its leases go before anything else.
    delete _rendezvous;
}

void HolePunchedServer::expose(RPC::Protocol::Map& map)
{
    map.addAsync<PunchedService::ConnectTo>(
        [this](const PeerKey& caller, const PunchedRequest& request) { return handleConnectTo(caller, request); });
}

PunchedResponse HolePunchedServer::handleConnectTo(const PeerKey& caller, const PunchedRequest& request)
{
    PunchedResponse response;
    if (!_hub.peerImplements(caller, PunchingService::name(), PunchingService::identifiers()))
        return response;
    const Set<QUrl> addresses = request.remoteAddresses();
    if (addresses.isEmpty())
        return response;
    const PeerKey requester = request.peer();
    // A key no handshake can be made with is dialled by nobody.
    if (!requester.isValid())
        return response;
    // In sorted order, so that the addresses dialled do not depend on how
    // the set happens to be laid out.
    QList<QUrl> ordered = addresses.values();
    std::sort(ordered.begin(), ordered.end());
    int queued = 0;
    for (const QUrl& address : ordered) {
        if (queued == maximumAddresses)
            break;
        QMetaObject::invokeMethod(this, "connectTo", Qt::QueuedConnection, Q_ARG(QUrl, address),
                                  Q_ARG(PeerKey, requester));
        ++queued;
    }
    response.success(PunchingSuccess::Yes);
    return response;
}

void HolePunchedServer::connectTo(const QUrl& url, const PeerKey& key)
{
    auto attempt = _connector.connectTo(url, key, true, &_hub);
    if (attempt)
        _hub.addConnecting(std::move(attempt));
}
