/*
 * Builds, signs and checks device certificates. Signing and checking both absorb the certificate's
 * Bix document with an empty signature field into a sponge seeded with the signing constant, so
 * the two paths must stay in step byte for byte. verify() tests the fields first and reaches the
 * signature last.
 */
#include "Wemba/Networking/PeerCertificate.h"

#include "Wemba/Cryptography/SignedDigestCheck.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/Constants.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QStringList>

namespace {

// The check of a signed digest (an Ed25519 signature in combined form: the
// 64-byte signature, then the 32 digest bytes it signs) against a certificate
// emptied of its signature. Certificates are public: each thread keeps one
// digest sponge open for all its checks, reset from a seeded one, so that a
// check opens and closes no protected page.
bool signatureMatches(const PublicKey& key, const PeerCertificate& unsignedCertificate, const QByteArray& signature)
{
    // Settles a signature of the wrong length before any hashing is done.
    if (signature.size() != PublicKey::signedDigestBytes)
        return false;
    thread_local const Sponge seededCertificateDigest(
        QByteArray(Networking::Constants::certificateSigningConstant,
                   sizeof Networking::Constants::certificateSigningConstant),
        false, Sponge::heldOpen);
    thread_local Sponge certificateDigest(seededCertificateDigest, Sponge::heldOpen);
    // Puts the reused sponge back to its seeded state; otherwise the certificate checked before on
    // this thread would flow into this digest.
    certificateDigest = seededCertificateDigest;
    certificateDigest.absorb(ModelToBix::convert(unsignedCertificate, true));
    unsigned char expected[Sponge::seedBytes];
    certificateDigest.squeeze(expected, sizeof expected);
    return signedDigestMatches(key, expected, signature);
}

} // namespace

WEMBA_RECORD_DEFINE(PeerCertificate, "5a62317053c3dafb0fe2799303e09853")

PeerCertificate::PeerCertificate(const QByteArray& encodedPeerKeyValue, const QString& ownerValue,
                                 const QString& jurisdictionValue, const QDateTime& freshnessValue,
                                 const QByteArray& encodedProtocolsValue, const Set<QString>& encodedAddressesValue,
                                 const Set<QByteArray>& extensionsValue, const QByteArray& signatureValue)
{
    encodedPeerKey(encodedPeerKeyValue);
    owner(ownerValue);
    jurisdiction(jurisdictionValue);
    // The same instant given in another time zone thus yields the same stored value.
    freshness(freshnessValue.toUTC());
    encodedProtocols(encodedProtocolsValue);
    encodedAddresses(encodedAddressesValue);
    extensions(extensionsValue);
    signature(signatureValue);
}

PeerKey PeerCertificate::peerKey() const { return PeerKey(PublicKey::from(encodedPeerKey())); }

QSet<QUrl> PeerCertificate::addresses() const
{
    QSet<QUrl> result;
    for (const QString& address : encodedAddresses())
        result.insert(QUrl(address, QUrl::TolerantMode));
    return result;
}

Sponge PeerCertificate::digest(const PeerCertificate& unsignedCertificate)
{
    // Seed and absorbed document must match those in signatureMatches(), or certificates signed
    // here would fail verify().
    Sponge sponge(QByteArray(Networking::Constants::certificateSigningConstant,
                             sizeof Networking::Constants::certificateSigningConstant),
                  false, Sponge::heldOpen);
    sponge.absorb(ModelToBix::convert(unsignedCertificate, true));
    return sponge;
}

void PeerCertificate::sign(const PrivateKey& key)
{
    // The signature is cleared before digest(*this) reads the record, because the digest covers an
    // empty signature field. Signing a certificate again therefore does not sign over its old
    // signature.
    signature(QByteArray());
    signature(key.sign(digest(*this)).toQByteArray());
}

bool PeerCertificate::verify() const
{
    // Parsed without throwing, and first: the peerKey() call in the log below can throw on a
    // malformed key, and the route checks compare against this one.
    const std::optional<PeerKey> own = PeerKey::from(encodedPeerKey(), std::nothrow);
    if (!own) {
        LOG_ERROR("Key invalid");
        return false;
    }
    if (signature().isEmpty()) {
        LOG_ERROR("Signature is empty", peerKey().toTag());
        return false;
    }
    if (encodedProtocols().isEmpty()) {
        LOG_ERROR("Protocol filter is not set");
        return false;
    }
    // One bad address fails the whole certificate. Addresses of other schemes need only be valid
    // URLs, while a routed one must also name a router and this device.
    for (const QUrl& address : addresses()) {
        if (!address.isValid()) {
            LOG_ERROR("Address is invalid: {address.toString()} ", address.toString());
            return false;
        }
        if (address.scheme() != QLatin1String("routed"))
            continue;
        // A path /R/T gives the parts R, the router, and T, the target. Empty parts are skipped,
        // so /R/T/ passes as well, while /R alone is refused.
        const QStringList parts = address.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.size() != 2) {
            LOG_ERROR("Can't decode path in routed address");
            return false;
        }
        const std::optional<PeerKey> router = PeerKey::fromBase64(parts[0], std::nothrow);
        if (!router) {
            LOG_ERROR("No valid router given in {address.toString()}", address.toString());
            return false;
        }
        // A route through the device itself would lead nowhere new, since one must reach the
        // device to use it.
        if (*router == *own) {
            LOG_ERROR("Can't declare route through self");
            return false;
        }
        const std::optional<PeerKey> target = PeerKey::fromBase64(parts[1], std::nothrow);
        // An unreadable target and another device's key are refused alike, so a certificate can
        // announce routes to its own device only.
        if (!target || *target != *own) {
            LOG_ERROR("Routed address must point to self");
            return false;
        }
    }
    // Works on a copy, as verify() is const and the signature itself is still needed for the
    // comparison.
    PeerCertificate unsignedCopy(*this);
    unsignedCopy.signature(QByteArray());
    return signatureMatches(*own, unsignedCopy, signature());
}
