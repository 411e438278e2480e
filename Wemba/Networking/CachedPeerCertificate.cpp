/*
 * Unpacks a peer certificate once into plain members and remembers, per service name, whether the
 * peer's protocols implement it. The mutex guards only that table of answers, which implements
 * fills even on a const object. The other members are read and assigned without it.
 */
#include "Wemba/Networking/CachedPeerCertificate.h"

CachedPeerCertificate::CachedPeerCertificate(const PeerCertificate& certificateValue)
    : peerKey(certificateValue.peerKey())
    , freshness(certificateValue.freshness())
    , addresses(certificateValue.addresses())
    , protocols(certificateValue.encodedProtocols().isEmpty()
                    ? RPC::Protocol::Filter()
                    : RPC::Protocol::Filter::deserialize(certificateValue.encodedProtocols()))
    , certificate(certificateValue)
{
}

// Written out because a std::mutex cannot be copied; a new member must be added here and in the
// assignment.
CachedPeerCertificate::CachedPeerCertificate(const CachedPeerCertificate& other)
    : peerKey(other.peerKey)
    , freshness(other.freshness)
    , addresses(other.addresses)
    , protocols(other.protocols)
    , certificate(other.certificate)
{
    std::lock_guard<std::mutex> lock(other._mutex);
    _services = other._services;
}

CachedPeerCertificate& CachedPeerCertificate::operator=(const CachedPeerCertificate& other)
{
    if (this == &other)
        return *this;
    // Going through a local copy means the two mutexes are never held together, so objects
    // assigned to each other cannot deadlock on them.
    QHash<QString, bool> services;
    {
        std::lock_guard<std::mutex> lock(other._mutex);
        services = other._services;
    }
    peerKey = other.peerKey;
    freshness = other.freshness;
    addresses = other.addresses;
    protocols = other.protocols;
    certificate = other.certificate;
    std::lock_guard<std::mutex> lock(_mutex);
    _services = std::move(services);
    return *this;
}

bool CachedPeerCertificate::implements(const QString& service, const RPC::ProcedureIds& identifiers) const
{
    // Held across the computation, so concurrent callers do not work out the same answer twice.
    std::lock_guard<std::mutex> lock(_mutex);
    // The name alone is the key: once an answer is stored, the identifiers are not looked at, so a
    // service name must stand for the same identifiers on each call.
    const auto it = _services.constFind(service);
    if (it != _services.constEnd())
        return *it;
    const bool answer = protocols.implements(identifiers);
    _services.insert(service, answer);
    return answer;
}
