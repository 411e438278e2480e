/*
 * Checks how a PeerCertificate is serialized, signed and verified. Setters change the fields
 * freely, sign stores a signature over the current content, and verify looks at the form of the
 * fields as well as the signature. Tests that edit a certificate therefore build it unsigned and
 * call sign last, unless a stale signature is what they need. A malformed certificate logs exactly
 * one Error that names the first fault, while a signature that does not match fails without any
 * log entry. LogCapture objects tell the two kinds of failure apart.
 */
#include "Support/LogCapture.h"
#include "Wemba/Networking/Support/Certificates.h"

#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <functional>

namespace PeerCertificateTestLocal {

namespace {

using TestCertificates::make;
using TestCertificates::routed;

// The 42 milliseconds are there so that a serialization which cuts times to whole seconds fails
// the round trip.
const QDateTime when = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 42), Qt::UTC);

PeerCertificate fromBix(const QByteArray& bytes)
{
    const ModelObject record = ModelFromBix::read(PeerCertificate::objectInfo(), bytes, true);
    // The bytes name their own type, so the record may be another model. The cast below is valid
    // only after this check; any other type gives an empty certificate.
    if (record.constData()->typeId() != PeerCertificate::Type)
        return PeerCertificate();
    return PeerCertificate(static_cast<const PeerCertificate::Data*>(record.constData().get()));
}

TEST(PeerCertificate, roundTripsThroughBixWithItsTypeIdentifier)
{
    const PrivateKey key = PrivateKey::random();
    PeerCertificate certificate = make(key, when, {TestCertificates::id(7)}, {"tcp://10.0.0.1:4000", "udp://[::1]:9"},
                                       false);
    // The explicit length keeps the leading zero byte, at which a plain C string would end. The
    // fields are set before sign, as any later change would invalidate the signature.
    certificate.owner("owner").jurisdiction("here").extensions({QByteArray("\x00\x01", 2), "x"});
    certificate.sign(key);

    const QByteArray bytes = ModelToBix::convert(certificate, true);
    // The typed form starts with a 16-byte type identifier. It is pinned here because readers
    // compare it to recognise the record, so a changed value would make stored certificates
    // unreadable.
    EXPECT_EQ(bytes.left(16).toHex(), "5a62317053c3dafb0fe2799303e09853");
    const PeerCertificate back = fromBix(bytes);
    EXPECT_EQ(back, certificate);
    EXPECT_EQ(back.freshness(), when);
    EXPECT_EQ(back.freshness().timeSpec(), Qt::UTC);
    EXPECT_EQ(back.encodedAddresses(), certificate.encodedAddresses());
    EXPECT_EQ(back.extensions(), certificate.extensions());
    EXPECT_TRUE(back.verify());
}

TEST(PeerCertificate, theEmptyCertificateHasAnInvalidUtcFreshness)
{
    const PeerCertificate empty;
    EXPECT_FALSE(empty.freshness().isValid());
    EXPECT_EQ(empty.freshness().timeSpec(), Qt::UTC);
    EXPECT_TRUE(empty.encodedPeerKey().isEmpty());
    EXPECT_TRUE(empty.encodedAddresses().isEmpty());
    // The full constructor keeps its time in UTC.
    const QDateTime local = when.toOffsetFromUtc(3600);
    const PeerCertificate full(QByteArray(32, 'k'), "o", "j", local, "p", {"tcp://a:1"}, {"e"}, "s");
    EXPECT_EQ(full.freshness().timeSpec(), Qt::UTC);
    EXPECT_EQ(full.freshness(), when);
}

TEST(PeerCertificate, signGivesNinetySixBytesThatVerifyAndCoverEveryField)
{
    const PrivateKey key = PrivateKey::random();
    PeerCertificate signedOne = make(key, when, {TestCertificates::id(3)}, {"tcp://10.0.0.1:4000"}, false);
    signedOne.owner("me").extensions({"ext"});
    signedOne.sign(key);
    ASSERT_EQ(signedOne.signature().size(), 96);
    ASSERT_TRUE(signedOne.verify());

    // Each change leaves the field well formed, so the checks of form still pass and only the
    // signature can give it away. One millisecond of freshness or one digit of a port is enough.
    const std::vector<std::pair<const char*, std::function<void(PeerCertificate&)>>> changes = {
        {"owner", [](PeerCertificate& c) { c.owner("you"); }},
        {"jurisdiction", [](PeerCertificate& c) { c.jurisdiction("there"); }},
        {"an extension", [](PeerCertificate& c) { c.extensions({"other"}); }},
        {"freshness", [](PeerCertificate& c) { c.freshness(c.freshness().addMSecs(1)); }},
        {"one address", [](PeerCertificate& c) { c.encodedAddresses({"tcp://10.0.0.1:4001"}); }},
        {"protocols", [](PeerCertificate& c) { c.encodedProtocols(TestCertificates::protocols({TestCertificates::id(4)})); }},
        {"key", [](PeerCertificate& c) { c.encodedPeerKey(PrivateKey::random().publicKey().encode()); }},
    };
    for (const auto& change : changes) {
        // The setters work on a copy. The last check of the loop makes sure that they do not reach
        // the original through shared data.
        PeerCertificate changed = signedOne;
        change.second(changed);
        TestSupport::LogCapture capture;
        EXPECT_FALSE(changed.verify()) << change.first;
        // A mismatch is reported by the return value alone; an Error is logged only for a fault of
        // form.
        EXPECT_TRUE(capture.events().isEmpty()) << change.first << ": " << capture.messages().join("; ").toStdString();
        EXPECT_TRUE(signedOne.verify()) << "the signed original is unchanged after " << change.first;
    }
}

TEST(PeerCertificate, aSignatureOfAnotherKeyOrDigestFailsSilently)
{
    const PrivateKey key = PrivateKey::random();
    const PrivateKey other = PrivateKey::random();
    PeerCertificate byOther = make(key, when);
    // The right digest signed by the wrong key. It is taken from an unsigned certificate with the
    // same key, time and protocols.
    byOther.signature(other.sign(PeerCertificate::digest(make(key, when, {TestCertificates::id(1), TestCertificates::id(2)}, {}, false))).toQByteArray());
    PeerCertificate otherDigest = make(key, when);
    // The right key over the digest of a certificate that is one second fresher.
    otherDigest.signature(key.sign(PeerCertificate::digest(make(key, when.addSecs(1), {TestCertificates::id(1), TestCertificates::id(2)}, {}, false))).toQByteArray());
    PeerCertificate plainSignature = make(key, when);
    // A signature over the same document without the certificate constant.
    plainSignature.signature(key.sign(ModelToBix::convert(make(key, when, {TestCertificates::id(1), TestCertificates::id(2)}, {}, false), true)).toQByteArray());

    for (const PeerCertificate& certificate : {byOther, otherDigest, plainSignature}) {
        TestSupport::LogCapture capture;
        // The length is right in all three, so the rejection comes from the signature's content
        // and not from its size.
        EXPECT_EQ(certificate.signature().size(), 96);
        EXPECT_FALSE(certificate.verify());
        EXPECT_TRUE(capture.events().isEmpty());
    }
}

TEST(PeerCertificate, signWithAnInvalidKeyThrowsAndLeavesNoSignature)
{
    const PrivateKey key = PrivateKey::random();
    PeerCertificate certificate = make(key, when);
    ASSERT_FALSE(certificate.signature().isEmpty());
    PrivateKey broken = key;
    // Only the copy is cleared; the certificate still names the valid key and carries its earlier
    // signature.
    broken.clear();
    EXPECT_THROW(certificate.sign(broken), Exception);
    // The old signature is dropped even though signing failed, so a caller who catches the
    // exception is not left with one that looks current.
    EXPECT_TRUE(certificate.signature().isEmpty());
}

struct VerifyCase {
    // Shown with each failed expectation, since the cases share one loop.
    const char* name;
    // Builds the certificate from the own key S and a router key R.
    std::function<PeerCertificate(const PrivateKey& s, const PrivateKey& r)> build;
    // What verify must return. Valid cases also expect an empty message, that is, no log entry.
    bool valid;
    // The one Error message template, or none; with an address as its named value.
    std::function<QString(const PeerCertificate&)> message;
    // Set for the cases whose message carries the address as a value; for the others that value
    // must be absent.
    bool namesAddress = false;
};

QString keyText(const PrivateKey& key) { return key.publicKey().encodeBase64(); }

TEST(PeerCertificate, verifyChecksInOrderAndNamesTheFirstFault)
{
    const auto none = [](const PeerCertificate&) { return QString(); };
    // The message is captured by value in the inner lambda, which runs long after this helper has
    // returned.
    const auto fixed = [](const char* message) {
        return [message](const PeerCertificate&) { return QString::fromUtf8(message); };
    };
    const auto withAddresses = [](const QStringList& addresses) {
        return [addresses](const PrivateKey& s, const PrivateKey&) {
            return make(s, when, {TestCertificates::id(1)}, addresses);
        };
    };
    // The path function gets the texts of S and R, so a case can state its route before the random
    // keys exist.
    const auto routedPath = [](std::function<QString(const QString& s, const QString& r)> path) {
        return [path](const PrivateKey& s, const PrivateKey& r) {
            return make(s, when, {TestCertificates::id(1)}, {routed(path(keyText(s), keyText(r)))});
        };
    };

    const std::vector<VerifyCase> cases = {
        {"31-byte key, before anything else",
         [](const PrivateKey& s, const PrivateKey&) {
             // Also unsigned, without protocols and with a bad address, yet only the key may be
             // reported. That puts the key check ahead of the others.
             PeerCertificate c = make(s, when, {}, {"routed:x"}, false);
             return c.encodedProtocols(QByteArray()).encodedPeerKey(s.publicKey().encode().left(31));
         },
         false, fixed("Key invalid")},
        {"33-byte key",
         [](const PrivateKey& s, const PrivateKey&) {
             PeerCertificate c = make(s, when);
             return c.encodedPeerKey(s.publicKey().encode() + 'x');
         },
         false, fixed("Key invalid")},
        {"unsigned, otherwise sound",
         [](const PrivateKey& s, const PrivateKey&) { return make(s, when, {TestCertificates::id(1)}, {"tcp://h:1"}, false); },
         false, fixed("Signature is empty")},
        {"no protocol filter",
         [](const PrivateKey& s, const PrivateKey&) {
             PeerCertificate c = make(s, when, {}, {}, false);
             // The filter is emptied before signing, so the signature is present and fits, and the
             // missing filter is the only fault.
             c.encodedProtocols(QByteArray());
             c.sign(s);
             return c;
         },
         false, fixed("Protocol filter is not set")},
        {"no addresses", withAddresses({}), true, none},
        {"plain addresses of any scheme", withAddresses({"tcp://10.0.0.1:4000", "udp://h:9", "whatever:thing"}), true,
         none},
        {"routed R/S", routedPath([](const QString& s, const QString& r) { return r + "/" + s; }), true, none},
        {"routed //R//S/", routedPath([](const QString& s, const QString& r) { return "//" + r + "//" + s + "/"; }),
         true, none},
        {"routed S/S", routedPath([](const QString& s, const QString&) { return s + "/" + s; }), false,
         fixed("Can't declare route through self")},
        {"routed R/R", routedPath([](const QString&, const QString& r) { return r + "/" + r; }), false,
         fixed("Routed address must point to self")},
        {"routed R/not-a-key", routedPath([](const QString&, const QString& r) { return r + "/abc"; }), false,
         fixed("Routed address must point to self")},
        {"routed R alone", routedPath([](const QString&, const QString& r) { return r; }), false,
         fixed("Can't decode path in routed address")},
        {"routed three keys", routedPath([](const QString& s, const QString& r) { return r + "/" + s + "/" + s; }),
         false, fixed("Can't decode path in routed address")},
        {"routed non-key router", routedPath([](const QString& s, const QString&) { return "notakey/" + s; }), false,
         [](const PeerCertificate&) {
             // The braces are literal text: the log event keeps its template unexpanded and
             // carries the address as a separate value.
             return QStringLiteral("No valid router given in {address.toString()}");
         },
         true},
        {"invalid URL", withAddresses({"http://[zz"}), false,
         [](const PeerCertificate&) { return QStringLiteral("Address is invalid: {address.toString()} "); }, true},
    };

    const PrivateKey s = PrivateKey::random();
    const PrivateKey r = PrivateKey::random();
    for (const VerifyCase& testCase : cases) {
        const PeerCertificate certificate = testCase.build(s, r);
        // Created after the certificate is built, so it sees only what verify logs.
        TestSupport::LogCapture capture;
        EXPECT_EQ(certificate.verify(), testCase.valid) << testCase.name;
        const QString expected = testCase.message(certificate);
        if (expected.isEmpty()) {
            EXPECT_TRUE(capture.events().isEmpty()) << testCase.name << ": " << capture.messages().join("; ").toStdString();
        } else {
            // Exactly one event shows that verify stops at the first fault. The assertion also
            // guards the calls of front below.
            ASSERT_EQ(capture.events().size(), 1) << testCase.name << ": " << capture.messages().join("; ").toStdString();
            EXPECT_EQ(capture.events().front().severity, Severity::Error) << testCase.name;
            const LogEvent event = capture.events().front();
            EXPECT_EQ(event.messageTemplate, expected) << testCase.name;
            if (testCase.namesAddress) {
                // The cases that name an address have just one, so the first of the parsed
                // addresses is the faulty one.
                EXPECT_EQ(event.variables.value("address.toString()").toString(),
                          certificate.addresses().begin()->toString())
                    << testCase.name;
            } else {
                EXPECT_FALSE(event.variables.contains("address.toString()")) << testCase.name;
            }
        }
    }
}

TEST(PeerCertificate, anEmptySignatureNamesTheKeyTag)
{
    const PrivateKey key = PrivateKey::random();
    TestSupport::LogCapture capture;
    EXPECT_FALSE(make(key, when, {TestCertificates::id(1)}, {}, false).verify());
    ASSERT_EQ(capture.events().size(), 1);
    // Named values are stored under the text of the expression between the braces, so this string
    // is the lookup key.
    EXPECT_EQ(capture.events().front().variables.value("peerKey().toTag()").toString(), key.publicKey().toTag());
}

TEST(PeerCertificate, addressesThatParseAlikeCountOnce)
{
    const PrivateKey key = PrivateKey::random();
    const PeerCertificate certificate =
        make(key, when, {TestCertificates::id(1)}, {"tcp://host:1/", "TCP://host:1/", "tcp://other:2"});
    // The encoded list keeps all three strings as given. The parsed set has two, because the case
    // of the scheme makes no difference to an address.
    EXPECT_EQ(certificate.encodedAddresses().size(), 3);
    EXPECT_EQ(certificate.addresses().size(), 2);
    EXPECT_TRUE(certificate.verify());
}

TEST(PeerCertificate, peerKeyThrowsForAMalformedKey)
{
    const PrivateKey key = PrivateKey::random();
    EXPECT_EQ(make(key, when).peerKey(), PeerKey(key.publicKey()));
    PeerCertificate broken = make(key, when);
    // The setter accepts any bytes; a wrong length is noticed only when peerKey tries to build a
    // key from them.
    broken.encodedPeerKey("short");
    EXPECT_THROW(broken.peerKey(), RuntimeException);
}

} // namespace

} // namespace PeerCertificateTestLocal
