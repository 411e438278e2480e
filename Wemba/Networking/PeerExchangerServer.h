#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PeerExchanger.h"
#include "Wemba/Networking/PeerRateLimiter.h"
#include "Wemba/Networking/RPC/Server.h"

class CertificateDatabase;

// Answers the peer exchange from the certificate database: the held keys a
// filter matches, the held certificates of named devices, and pushed
// certificates, which it stores when they are fresher than the held ones.
// It answers every push with the device's own certificate, whose key it pins
// in the database.
//
// Pushes are limited twice. Per caller, before any signature check: a push
// that is fresher than what the database knows of its key counts, and beyond
// ownPushesPerMinute pushes of the caller's own certificate, or
// forwardedPushesPerMinute pushes of others', within a minute, the rest are
// dropped with a Notice. Per key of the certificate's device: at most `limit`
// stored pushes within a minute, the rest dropped with a Notice; pushes that
// store nothing do not count there. A caller cannot tell a dropped push from
// a stored one.
//
// The handlers run on the protocol map's pool, several at once; they touch
// only the database and the limiters, which lock themselves. A filter whose
// hash count or size makes it invalid is refused before any key is tested.
// A request for certificates costs memory for the answer only: one naming
// more keys than the database holds is answered by walking the held ones,
// and one whose encoding declares more keys than the database could answer
// (more than it holds and more than a database holds by default before it
// drops unkept certificates) is refused before any key is decoded.
class PeerExchangerServer : public RPC::Server, public PeerExchanger {
    Q_OBJECT
public:
    // A device pushes its own certificate once per change, and its updater
    // makes at most five a minute.
    static constexpr int ownPushesPerMinute = 10;
    // A device forwards every certificate it newly stores.
    static constexpr int forwardedPushesPerMinute = 120;

    PeerExchangerServer(CertificateDatabase& database, const PeerKey& ownKey, int limit, QObject* parent = nullptr,
                        RateLimiter::Clock clock = {});

    // FilteredPeers, GetPeerCertificate, UpdatePeerCertificate, each on the
    // map's pool.
    void expose(RPC::Protocol::Map& map) override;

    // The handlers, as the map runs them. They throw RuntimeException for a
    // filter that cannot be used ("Invalid peer filter") and for a key that
    // is not 32 bytes; the caller receives the message.
    FilterResponse filteredPeers(const PeerKey& caller, const FilterRequest& request);
    ExchangeResponse getPeerCertificate(const PeerKey& caller, const PeerCertificateRequest& request);
    PeerCertificate updatePeerCertificate(const PeerKey& caller, const PeerCertificate& certificate);
    // The admission of a GetPeerCertificate request's bytes: throws
    // RuntimeException "Too many keys requested" when they declare more keys
    // than the database could answer.
    void admitCertificateRequest(const QByteArray& request) const;

private:
    CertificateDatabase& _database;
    const PeerKey _ownKey;
    // Stored pushes per certificate key.
    PeerRateLimiter _limiter;
    // Pushes per caller, of its own certificate and of others'.
    PeerRateLimiter _ownPushes;
    PeerRateLimiter _forwardedPushes;
};
