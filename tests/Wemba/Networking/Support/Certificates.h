#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Networking/RPC/Procedure.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

// Signed peer certificates for tests.
namespace TestCertificates {

// The protocol filter bytes of a device serving the given procedures.
inline QByteArray protocols(const RPC::ProcedureIds& identifiers)
{
    return RPC::Protocol::Filter(identifiers, 0.001).serialize();
}

// A procedure identifier made of one repeated byte.
inline RPC::ProcedureId id(unsigned char byte)
{
    RPC::ProcedureId identifier;
    identifier.fill(byte);
    return identifier;
}

// A certificate of the key made at the time, serving the procedures, at the
// addresses; signed unless sign is false.
inline PeerCertificate make(const PrivateKey& key, const QDateTime& freshness,
                            const RPC::ProcedureIds& served = {id(1), id(2)},
                            const QStringList& addresses = {}, bool sign = true)
{
    PeerCertificate certificate;
    certificate.encodedPeerKey(key.publicKey().encode())
        .freshness(freshness.toUTC())
        .encodedProtocols(protocols(served))
        .encodedAddresses(Set<QString>(addresses.begin(), addresses.end()));
    if (sign)
        certificate.sign(key);
    return certificate;
}

// The routed address text "routed:<path>"; a path beginning with "//" gets
// an empty authority in front, so that it stays a path.
inline QString routed(const QString& path)
{
    return (path.startsWith(QLatin1String("//")) ? QStringLiteral("routed://") : QStringLiteral("routed:")) + path;
}

} // namespace TestCertificates
