// Reads arbitrary bytes as a peer certificate from a peer (Bix without type
// identifier, as LAN announcements and the peer exchange carry it) and
// verifies it; then reads the input as lines of addresses (tolerant URL
// parsing, routed paths) of a certificate signed by a fixed key. A
// certificate that verifies must store in a database (unless it is too large
// to) and answer service questions; a routed address that passes must name
// another key and the own.
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/CachedPeerCertificate.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>
#include <QStringList>

namespace {

using FuzzSupport::check;

const PrivateKey& ownKey()
{
    static const PrivateKey key = PrivateKey::random();
    return key;
}

const PrivateKey& routerKey()
{
    static const PrivateKey key = PrivateKey::random();
    return key;
}

QByteArray protocols()
{
    RPC::ProcedureId id;
    id.fill(7);
    return RPC::Protocol::Filter({id}, 0.001).serialize();
}

void checkVerified(const PeerCertificate& certificate)
{
    const bool valid = certificate.verify();
    check(certificate.verify() == valid, "verify changed its answer");
    if (!valid)
        return;
    check(certificate.encodedPeerKey().size() == 32 && certificate.signature().size() == 96,
          "A verified certificate without key or signed digest");
    const PeerKey own = certificate.peerKey();
    for (const QUrl& address : certificate.addresses()) {
        check(address.isValid(), "A verified certificate with an invalid address");
        if (address.scheme() != QLatin1String("routed"))
            continue;
        const QStringList parts = address.path(QUrl::FullyDecoded).split('/', Qt::SkipEmptyParts);
        check(parts.size() == 2, "A routed address that is not two parts");
        const auto router = PeerKey::fromBase64(parts[0], std::nothrow);
        const auto target = PeerKey::fromBase64(parts[1], std::nothrow);
        check(router && *router != own && target && *target == own, "A routed address through self or elsewhere");
    }
    const CachedPeerCertificate cached(certificate);
    (void)cached.implements(QStringLiteral("Fuzz"), {});
    CertificateDatabase database;
    database.setClock([&] { return certificate.freshness().isValid() ? certificate.freshness() : QDateTime(); });
    // A certificate larger than the database stores is refused unchecked.
    const bool fits = ModelToBix::convert(certificate, true).size() <= CertificateDatabase::MaxCertificateBytes;
    check(database.addCertificate(certificate, false) == fits, "A verified certificate was not stored");
    check(!database.addCertificate(certificate, false), "The same certificate was stored twice");
    check((database.getCertificate(own) == certificate) == fits, "The stored certificate differs");
}

// Seeds: a signed certificate with plain and routed addresses, and address
// lines with the key placeholders.
void writeSeeds(const QString& directory)
{
    const QString own = ownKey().publicKey().encodeBase64();
    const QString router = routerKey().publicKey().encodeBase64();
    PeerCertificate certificate;
    certificate.encodedPeerKey(ownKey().publicKey().encode())
        .freshness(QDateTime::currentDateTimeUtc())
        .encodedProtocols(protocols())
        .encodedAddresses({"tcp://10.0.0.1:4000", "routed:" + router + "/" + own})
        .owner("o")
        .extensions({"e"});
    certificate.sign(ownKey());
    const QDir seeds(directory);
    FuzzFiles::writeFile(seeds.filePath("certificate"), ModelToBix::convert(certificate, false));
    FuzzFiles::writeFile(seeds.filePath("lines"),
                         "routed:$R/$S\nrouted:////$R//$S/\nudp://[::1]:9\nrouted:$S/$S\nhttp://[zz\nrouted:%2F$R/$S");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));

    const ModelObject record = ModelFromBix::read(PeerCertificate::objectInfo(), input, false);
    if (record.constData()->typeId() == PeerCertificate::Type) {
        const PeerCertificate certificate(static_cast<const PeerCertificate::Data*>(record.constData().get()));
        const QByteArray written = ModelToBix::convert(certificate, false);
        const ModelObject again = ModelFromBix::read(PeerCertificate::objectInfo(), written, false);
        check(again == record, "Certificate round trip changed the certificate");
        checkVerified(certificate);
    }

    if (size > 4096)
        return 0;
    const QString text = QString::fromUtf8(input)
                             .replace(QLatin1String("$S"), ownKey().publicKey().encodeBase64())
                             .replace(QLatin1String("$R"), routerKey().publicKey().encodeBase64());
    const QStringList lines = text.split('\n');
    PeerCertificate lined;
    lined.encodedPeerKey(ownKey().publicKey().encode())
        .freshness(QDateTime::currentDateTimeUtc())
        .encodedProtocols(protocols())
        .encodedAddresses(Set<QString>(lines.begin(), lines.end()));
    lined.sign(ownKey());
    checkVerified(lined);
    return 0;
}
