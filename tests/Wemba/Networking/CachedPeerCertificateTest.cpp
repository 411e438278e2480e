/*
 * Pins down how a CachedPeerCertificate decodes a certificate when it is built and then remembers
 * its answers about services. Construction parses the key, freshness, addresses and protocol
 * filter, and throws when the key has the wrong length. After that, implements asks the filter
 * only for a service name it has not met, so the tests change the identifiers under a known name
 * to tell a remembered answer from a new one.
 */
#include "Wemba/Networking/Support/Certificates.h"

#include "Wemba/Networking/CachedPeerCertificate.h"

#include <gtest/gtest.h>

namespace CachedPeerCertificateTestLocal {

namespace {

using TestCertificates::id;
using TestCertificates::make;

const QDateTime when = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);

TEST(CachedPeerCertificate, decodesTheCertificateOnce)
{
    const PrivateKey key = PrivateKey::random();
    const PeerCertificate certificate =
        make(key, when, {id(1), id(2)}, {"tcp://host:1/", "TCP://host:1/", "udp://other:2"});
    const CachedPeerCertificate cached(certificate);
    EXPECT_EQ(cached.peerKey, PeerKey(key.publicKey()));
    EXPECT_EQ(cached.freshness, when);
    EXPECT_EQ(cached.addresses.size(), 2) << "two strings parse to one URL";
    EXPECT_EQ(cached.protocols.serialize(), certificate.encodedProtocols());
    EXPECT_EQ(cached.certificate, certificate);

    PeerCertificate shortKey = certificate;
    // Five bytes cannot be a public key, so the constructor throws instead of leaving a
    // half-decoded object.
    shortKey.encodedPeerKey("short");
    EXPECT_THROW(CachedPeerCertificate{shortKey}, RuntimeException);
}

TEST(CachedPeerCertificate, implementsKeepsTheFirstAnswerPerServiceName)
{
    const CachedPeerCertificate cached(make(PrivateKey::random(), when, {id(1), id(2)}));
    EXPECT_TRUE(cached.implements("Served", {id(1), id(2)}));
    EXPECT_TRUE(cached.implements("Served", {id(1), id(2)}));
    // The name alone keys the cache: another set under a known name gets the first answer.
    EXPECT_TRUE(cached.implements("Served", {id(9)}));
    EXPECT_FALSE(cached.implements("Other", {id(9)}));
    // The certificate serves id(1), so a fresh question would say yes; a remembered no sticks just
    // as a yes does.
    EXPECT_FALSE(cached.implements("Other", {id(1)}));
    EXPECT_TRUE(cached.implements("Empty", {}));
}

TEST(CachedPeerCertificate, anEmptyFilterImplementsOnlyTheEmptySet)
{
    PeerCertificate certificate = make(PrivateKey::random(), when, {id(1)}, {}, false);
    certificate.encodedProtocols(QByteArray());
    const CachedPeerCertificate cached(certificate);
    EXPECT_FALSE(cached.protocols.isValid());
    EXPECT_FALSE(cached.implements("One", {id(1)}));
    EXPECT_FALSE(cached.implements("Two", {id(1), id(2)}));
    EXPECT_TRUE(cached.implements("None", {}));
}

TEST(CachedPeerCertificate, copiesCarryTheCacheButDoNotShareIt)
{
    const CachedPeerCertificate original(make(PrivateKey::random(), when, {id(1)}));
    EXPECT_FALSE(original.implements("Asked", {id(5)}));

    CachedPeerCertificate copy(original);
    EXPECT_FALSE(copy.implements("Asked", {id(1)})) << "the copy carries the answer given before";
    EXPECT_TRUE(copy.implements("New", {id(1)}));
    // Only id(1) is served, so the filter says no to id(5); a shared cache would return the copy's
    // yes.
    EXPECT_FALSE(original.implements("New", {id(5)})) << "the copy's answers stay in the copy";

    CachedPeerCertificate assigned(make(PrivateKey::random(), when, {id(5)}));
    EXPECT_TRUE(assigned.implements("Asked", {id(5)}));
    assigned = original;
    // Assignment replaces the old cache together with the certificate: a leftover entry would
    // still say yes to id(5).
    EXPECT_FALSE(assigned.implements("Asked", {id(5)}));
    EXPECT_EQ(assigned.certificate, original.certificate);
    const CachedPeerCertificate& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.peerKey, original.peerKey);
}

} // namespace

} // namespace CachedPeerCertificateTestLocal
