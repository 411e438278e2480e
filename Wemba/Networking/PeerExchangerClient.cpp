/*
 * Asks connected exchange devices for certificates and pushes selected ones to them. A new
 * connection, newly wanted keys or hints, and a stored certificate each start calls through
 * _sender, whose answers come back later through callbacks. Answers to filters name only keys, so
 * they lead to a second request for the certificates; certificates themselves are matched against
 * what was asked before they reach the database.
 */
#include "Wemba/Networking/PeerExchangerClient.h"

#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/Relay/RoutedUrl.h"
#include "Wemba/Networking/RPC/Hub.h"

PeerExchangerClient::PeerExchangerClient(CertificateDatabase& database, RPC::Hub& hub)
    : CertificateListener(database)
    , _hub(hub)
    , _sender(hub, this)
{
    connect(&hub, &Packet::Hub::connected, this, [this](const PeerKey& peer, const QUrl&) { onPeerConnected(peer); });
}

Set<PeerKey> PeerExchangerClient::exchangePeers() const
{
    return _hub.connectedPeersImplementing<PeerExchanger>(false);
}

void PeerExchangerClient::onPeerConnected(const PeerKey& peer)
{
    if (!_hub.peerImplements(peer, name(), identifiers()))
        return;
    // The device's own key joins the wanted ones, so a single call fetches its certificate along
    // with the others.
    Set<PeerKey> keys = _database.wantedKeys();
    keys.insert(peer);
    requestCertificates(peer, keys);
    const Set<PeerFilter> hints = _database.wantedHints();
    if (!hints.isEmpty())
        requestFiltered(peer, hints);
}

void PeerExchangerClient::certificateUpdated(const PeerCertificate& certificate)
{
    const std::optional<PeerKey> key = PeerKey::from(certificate.encodedPeerKey(), std::nothrow);
    // A certificate passes on if it is this device's own, a trusted peer's, or that of a connected
    // device routed through here. Others stop here, as does one whose key cannot be read.
    if (!key
        || (*key != _hub.peerKey() && !_hub.trustedPeers().contains(*key) && !routesThroughThis(*key, certificate)))
        return;
    for (const PeerKey& peer : exchangePeers()) {
        // The peer answers with a certificate too, so one push can bring news in both directions.
        _sender.send<UpdatePeerCertificate>(
            peer, certificate, [this, peer](const PeerCertificate& answer) { takeCertificate(peer, answer); });
    }
}

bool PeerExchangerClient::routesThroughThis(const PeerKey& key, const PeerCertificate& certificate) const
{
    // Without a live connection this device could not serve the route, whatever the certificate
    // says.
    if (!_hub.isConnectedTo(key))
        return false;
    for (const QString& address : certificate.encodedAddresses()) {
        // A cheap prefix test that spares other addresses the URL parsing.
        if (!address.startsWith(QLatin1String("routed:")))
            continue;
        const auto ends = Relay::parseRoutedUrl(QUrl(address));
        // Both ends must match: with this device R and the key T, a route R to T counts, but R to
        // another device or another router to T does not.
        if (ends && ends->first == _hub.peerKey() && ends->second == key)
            return true;
    }
    return false;
}

void PeerExchangerClient::requestKeys(const Set<PeerKey>& keys)
{
    if (keys.isEmpty())
        return;
    for (const PeerKey& peer : exchangePeers())
        requestCertificates(peer, keys);
}

void PeerExchangerClient::requestHints(const Set<PeerFilter>& hints)
{
    if (hints.isEmpty())
        return;
    for (const PeerKey& peer : exchangePeers())
        requestFiltered(peer, hints);
}

void PeerExchangerClient::requestCertificates(const PeerKey& peer, const Set<PeerKey>& keys)
{
    // The encodings serve twice: as the request's content and, copied into the callback, as the
    // list the later answer is held against.
    Set<QByteArray> encoded;
    encoded.reserve(keys.size());
    for (const PeerKey& key : keys)
        encoded.insert(key.encode());
    _sender.send<GetPeerCertificate>(peer, PeerCertificateRequest(encoded),
                                     [this, encoded](const ExchangeResponse& response) {
                                         takeCertificates(encoded, response);
                                     });
}

void PeerExchangerClient::requestFiltered(const PeerKey& peer, const Set<PeerFilter>& hints)
{
    for (const PeerFilter& hint : hints) {
        // The answer runs only while the sender, and so this client, lives.
        _sender.send<FilteredPeers>(peer, FilterRequest(hint.serialize()),
                                    [this, peer](const FilterResponse& response) { followFiltered(peer, response); });
    }
}

void PeerExchangerClient::takeCertificates(const Set<QByteArray>& asked, const ExchangeResponse& response)
{
    for (const PeerCertificate& certificate : response.peers()) {
        // Certificates nobody asked for are skipped one by one; the rest of the answer still
        // counts.
        if (asked.contains(certificate.encodedPeerKey()))
            _database.addCertificate(certificate, false);
    }
}

void PeerExchangerClient::takeCertificate(const PeerKey& peer, const PeerCertificate& certificate)
{
    // The answer to a push may speak for the called device alone, so a certificate under another
    // key is dropped.
    if (certificate.encodedPeerKey() == peer.encode())
        _database.addCertificate(certificate, false);
}

void PeerExchangerClient::followFiltered(const PeerKey& peer, const FilterResponse& response)
{
    // Taken when the answer arrives, so certificates stored since the request went out are not
    // fetched again.
    const Set<PeerKey> held = _database.peers();
    Set<PeerKey> missing;
    for (const QByteArray& encoded : response.encodedPeers()) {
        // A peer may answer anything; an entry that is not a key names no one.
        const std::optional<PeerKey> key = PeerKey::from(encoded, std::nothrow);
        // With keys A, B and B again in the answer and A held, only B is asked for, once, as the
        // set merges duplicates.
        if (key && !held.contains(*key))
            missing.insert(*key);
    }
    // Goes back to the same peer, which has just named these keys as matches.
    requestCertificates(peer, missing);
}
