/*
 * Introduces two devices that are both connected here over UDP, so that each can dial the other.
 * The handler reads both addresses from the hub, gives up early when help is impossible or not
 * needed, then instructs the target and answers the requester. It keeps no state between calls.
 */
#include "Wemba/Networking/HolePunchingServer.h"

#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

namespace {

bool isUdp(const QUrl& address)
{
    // A default-constructed QUrl is invalid and so counts as not udp.
    return address.isValid() && address.scheme() == QLatin1String("udp");
}

} // namespace

HolePunchingServer::HolePunchingServer(RPC::Hub& hub, const CertificateDatabase& certificates, QObject* parent)
    : RPC::Server(parent), _hub(hub), _certificates(certificates)
{
}

void HolePunchingServer::expose(RPC::Protocol::Map& map)
{
    map.addAsync<PunchingService::Punch>(
        [this](const PeerKey& requester, const PunchingRequest& request) { return punch(requester, request); });
}

PunchingResponse HolePunchingServer::punch(const PeerKey& requester, const PunchingRequest& request) const
{
    const QUrl requesterAddress = _hub.connectedAddress(requester);
    const PeerKey target = request.peer();
    const QUrl targetAddress = _hub.connectedAddress(target);
    // The early returns below hand this response back untouched; success is set only after the
    // target has been told.
    PunchingResponse response;
    if (!isUdp(requesterAddress) || !isUdp(targetAddress))
        return response;

    // A target that publishes a udp address is reached without help.
    const QSet<QUrl> targetPublished = _certificates.getCertificate(target).addresses();
    for (const QUrl& address : targetPublished) {
        if (address.scheme() == QLatin1String("udp"))
            return response;
    }

    // Each side gets the other's address as seen from here: the target is to dial the requester,
    // the requester the target.
    Set<QUrl> toTarget{requesterAddress};
    Set<QUrl> toRequester{targetAddress};
    if (requesterAddress == targetAddress) {
        // Behind one public address: their own addresses may reach each other.
        toTarget.unite(_certificates.getCertificate(requester).addresses());
        // No udp address is among these, because the loop above returned if it met one. The
        // requester's published addresses are added unfiltered.
        toRequester.unite(targetPublished);
    }

    PunchedRequest connectTo;
    // Names the requester's authenticated key, so the target knows whom to expect at these
    // addresses.
    connectTo.peer(requester).remoteAddresses(toTarget);
    // The target's answer is of no interest.
    _hub.send<PunchedService::ConnectTo>(target, connectTo);

    response.success(PunchingSuccess::Yes);
    response.remoteAddresses(toRequester);
    return response;
}
