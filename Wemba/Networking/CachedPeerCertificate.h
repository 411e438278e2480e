#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUrl>

#include <mutex>

// The certificate database's entry of one peer: the certificate with its key,
// freshness, addresses and protocol filter decoded once, and a cache of
// whether the peer serves a service, keyed by the service's name.
//
// implements() may be called from any thread at once; the database assigns
// entries under its own lock, which it takes before the entry's.
class CachedPeerCertificate {
public:
    // Throws RuntimeException "Invalid size byte array for public key" unless
    // the certificate's key has 32 bytes.
    explicit CachedPeerCertificate(const PeerCertificate& certificate);
    // Copy every member and the service cache; each object keeps its own mutex.
    CachedPeerCertificate(const CachedPeerCertificate& other);
    CachedPeerCertificate& operator=(const CachedPeerCertificate& other);

    // True when every identifier may be in the protocol filter (the empty set
    // always is). The first answer for a service name is kept for the life of
    // the object; later identifier sets under that name are not looked at.
    bool implements(const QString& service, const RPC::ProcedureIds& identifiers) const;

    PeerKey peerKey;
    QDateTime freshness;
    QSet<QUrl> addresses;
    // An invalid filter when the certificate carries none.
    RPC::Protocol::Filter protocols;
    PeerCertificate certificate;

private:
    mutable std::mutex _mutex;
    mutable QHash<QString, bool> _services;
};
