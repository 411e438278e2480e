#include "Wemba/Networking/PeerExchangerServer.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/RPC/AdmittingHandler.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <algorithm>
#include <memory>

PeerExchangerServer::PeerExchangerServer(CertificateDatabase& database, const PeerKey& ownKey, int limit,
                                         QObject* parent, RateLimiter::Clock clock)
    : RPC::Server(parent)
    , _database(database)
    , _ownKey(ownKey)
    , _limiter(limit, clock)
    , _ownPushes(ownPushesPerMinute, clock)
    , _forwardedPushes(forwardedPushesPerMinute, std::move(clock))
{
    _database.pin(_ownKey);
}

void PeerExchangerServer::expose(RPC::Protocol::Map& map)
{
    map.addAsync<FilteredPeers>(
        [this](const PeerKey& caller, const FilterRequest& request) { return filteredPeers(caller, request); });
    map.insert(GetPeerCertificate::identifier(),
               std::make_unique<RPC::Protocol::AdmittingHandler<GetPeerCertificate>>(
                   map.threadPool(),
                   [this](const PeerKey& caller, const PeerCertificateRequest& request) {
                       return getPeerCertificate(caller, request);
                   },
                   [this](const QByteArray& request) { admitCertificateRequest(request); }));
    map.addAsync<UpdatePeerCertificate>([this](const PeerKey& caller, const PeerCertificate& certificate) {
        return updatePeerCertificate(caller, certificate);
    });
}

FilterResponse PeerExchangerServer::filteredPeers(const PeerKey&, const FilterRequest& request)
{
    const PeerFilter filter = PeerFilter::deserialize(request.encodedPeerFilter());
    // An invalid filter (no bits, no or too many hash functions) would match
    // nothing at best, and a hostile hash count would make every key test a
    // long walk.
    if (!filter.isValid())
        throw RuntimeException(QStringLiteral("Invalid peer filter"), {}, HERE);
    Set<QByteArray> encoded;
    for (const PeerKey& key : _database.peersMatching(filter))
        encoded.insert(key.encode());
    return FilterResponse(encoded);
}

ExchangeResponse PeerExchangerServer::getPeerCertificate(const PeerKey&, const PeerCertificateRequest& request)
{
    // The answer holds at most the held certificates, whatever the request
    // names: nothing is allocated per named key.
    List<PeerCertificate> found;
    for (const PeerCertificate& certificate : _database.getCertificatesEncoded(request.encodedPeers()))
        found.append(certificate);
    return ExchangeResponse(found);
}

void PeerExchangerServer::admitCertificateRequest(const QByteArray& request) const
{
    // Decoding costs several allocations per key: a request of the largest
    // packet would take twenty times its size.
    const quint64 answerable = quint64(std::max(_database.size(), CertificateDatabase::DefaultCapacity));
    if (PeerCertificateRequest::declaredPeers(request) > answerable)
        throw RuntimeException(QStringLiteral("Too many keys requested"), {}, HERE);
}

PeerCertificate PeerExchangerServer::updatePeerCertificate(const PeerKey& caller, const PeerCertificate& certificate)
{
    const PeerKey key(PublicKey::from(certificate.encodedPeerKey()));
    // What the database would refuse unverified costs nothing to count.
    if (!_database.fresherThanKnown(certificate))
        return _database.getCertificate(_ownKey);
    PeerRateLimiter& pushes = key == caller ? _ownPushes : _forwardedPushes;
    if (!pushes.addTick(caller)) {
        _log->log(Severity::Notice, QStringLiteral("Push limit reached for caller ") + caller.toTag(),
                  __PRETTY_FUNCTION__, __LINE__, {});
    } else if (!_limiter.checkTick(key)) {
        _log->log(Severity::Notice, QStringLiteral("Refresh limit reached for peer certificate from ") + key.toTag(),
                  __PRETTY_FUNCTION__, __LINE__, {});
    } else if (_database.addCertificate(certificate, false)) {
        _limiter.addTick(key);
    }
    return _database.getCertificate(_ownKey);
}
