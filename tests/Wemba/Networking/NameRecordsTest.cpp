/*
 * Pins down the name service's records: their identifiers, field order, defaults and Bix form, and
 * the rules by which a signed answer counts as valid. Signing works on the body encoded with its
 * type identifier, and isValid checks the stored signature against a set of keys given by the
 * caller. The later tests vary the body, signature, encoded bytes or key set and look at whether
 * isValid still agrees.
 */
#include "Wemba/Networking/NameResponse.h"

#include "Support/RecordRoundTrip.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/ModelInfoRegistry.h"
#include "Wemba/Networking/NameRequest.h"
#include "Wemba/Networking/NameService.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/SerializationException.h"

#include <gtest/gtest.h>

#include <QMetaType>

namespace NameRecordsTestLocal {

using RecordRoundTrip::hex;
using RecordRoundTrip::roundTrip;

TEST(NameRecordsTest, TypeIdentifiersAndRegistration)
{
    // The expected values are written out instead of computed, so a change that alters an
    // identifier fails here. The body's identifier is also part of the signed bytes.
    EXPECT_EQ(NameExtension::TypeIdentifier, hex("81d66e0e8067de68700bdc344116bba9"));
    EXPECT_EQ(NameRequest::TypeIdentifier, hex("836e014f35daef13383ce8ebfb485149"));
    EXPECT_EQ(NameResponseBody::TypeIdentifier, hex("dbcd6dd2ec72631e233f1336e28f8acd"));
    EXPECT_EQ(NameResponse::TypeIdentifier, hex("ca8ca7b2e8c72e6c4dbca5b10f2d547d"));
    for (const char* name : {"NameExtension", "NameRequest", "NameResponseBody", "NameResponse"})
        EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;
    EXPECT_EQ(QMetaType::type("NameResponse"), NameResponse::Type);
    EXPECT_EQ(NameService::name(), QStringLiteral("NameService"));
    EXPECT_EQ(NameService::GetAddress::identifierBytes(), hex("e6b0cc7e3ee0d4df50c5f411a06e38e7"));
    EXPECT_EQ(NameService::identifiers().size(), 1u);
}

TEST(NameRecordsTest, FieldsInOrderWithDefaults)
{
    const NameExtension extension;
    EXPECT_TRUE(extension.name().isEmpty());
    EXPECT_TRUE(extension.value().isEmpty());
    EXPECT_EQ(extension.mandatory(), 0);
    EXPECT_TRUE(NameRequest().extensions().isEmpty());
    EXPECT_TRUE(NameResponse().body().address().isEmpty());
    EXPECT_TRUE(NameResponse().signature().isEmpty());

    EXPECT_EQ(NameExtension::Field_name, 0);
    EXPECT_EQ(NameExtension::Field_value, 1);
    EXPECT_EQ(NameExtension::Field_mandatory, 2);
    EXPECT_EQ(NameResponseBody::Field_address, 0);
    EXPECT_EQ(NameResponseBody::Field_extensions, 1);
    EXPECT_EQ(NameResponse::Field_body, 0);
    EXPECT_EQ(NameResponse::Field_signature, 1);
}

TEST(NameRecordsTest, EachRecordRoundTripsThroughBix)
{
    // The length is given because the value starts with a zero byte; read as a C string it would
    // be empty.
    const NameExtension a(QStringLiteral("a"), QByteArray("\x00\x01", 2), 1);
    const NameExtension b(QStringLiteral("b"), QByteArray(), 0);
    const Set<NameExtension> extensions{a, b};
    EXPECT_EQ(roundTrip(a), a);
    EXPECT_EQ(roundTrip(NameRequest(extensions)), NameRequest(extensions));
    EXPECT_EQ(roundTrip(NameRequest()), NameRequest());
    const NameResponseBody body(QStringLiteral("tcp://192.0.2.1:4000"), extensions);
    EXPECT_EQ(roundTrip(body), body);
    const NameResponse response(body, QByteArray(64, 'x'));
    EXPECT_EQ(roundTrip(response), response);
    // Guards the comparisons above: equality must notice a different signature, or a round trip
    // that lost it would pass.
    EXPECT_NE(roundTrip(response), NameResponse(body, QByteArray(64, 'y')));

    const NameResponse empty;
    const NameResponse emptyBack = roundTrip(empty);
    EXPECT_EQ(emptyBack, empty);
    EXPECT_TRUE(emptyBack.body().address().isEmpty());
    EXPECT_TRUE(emptyBack.signature().isEmpty());

    // As an RPC payload: Bix without the type identifier.
    EXPECT_EQ(RPC::Payload<NameResponse>::encode(response), ModelToBix::convert(response, false));
    EXPECT_EQ(RPC::Payload<NameResponse>::decode(RPC::Payload<NameResponse>::encode(response)), response);
}

TEST(NameRecordsTest, DamagedAnswersNeverVerify)
{
    // The record reader reads short input as empty fields and refuses
    // malformed input; either way, what comes out is no valid answer.
    const PrivateKey k = PrivateKey::random();
    const NameResponse answer = NameResponse::create(QUrl(QStringLiteral("udp://192.0.2.1:4000/198.51.100.2:5000")), k);
    const QByteArray good = RPC::Payload<NameResponse>::encode(answer);
    ASSERT_TRUE(RPC::Payload<NameResponse>::decode(good).isValid({k.publicKey()}));
    // Besides cut and altered answers: no bytes, bytes of 0xff, another record, and the answer
    // with its type identifier in front, which a payload does not carry.
    QList<QByteArray> damaged{QByteArray(), QByteArray("\xff\xff\xff\xff", 4), ModelToBix::convert(NameRequest(), false),
                              ModelToBix::convert(answer, true)};
    for (int cut = 1; cut < good.size(); ++cut)
        damaged.append(good.left(cut));
    for (int i = 0; i < good.size(); ++i) {
        QByteArray flipped = good;
        // Flips one bit in one byte per copy, so each position is damaged once on its own.
        flipped[i] = char(flipped[i] ^ 0x20);
        damaged.append(flipped);
    }
    int refused = 0;
    for (const QByteArray& bytes : damaged) {
        try {
            const NameResponse decoded = RPC::Payload<NameResponse>::decode(bytes);
            // Valid only when nothing that counts was changed.
            if (decoded.isValid({k.publicKey()}))
                EXPECT_EQ(decoded, answer) << bytes.toHex().constData();
            else
                ++refused;
        } catch (const Serialization::Exception&) {
            // Throwing and decoding to an invalid answer count alike; an exception of an unrelated
            // type would fail the test.
            ++refused;
        }
    }
    // Keeps the loop from proving nothing. For an answer of n bytes there are 4 + (n - 1) + n = 2n
    // + 3 inputs; with n = 100 that is 203, of which at least 101 must be refused.
    EXPECT_GT(refused, good.size());
}

TEST(NameRecordsTest, SignedBytesAreTheBodyWithItsTypeIdentifier)
{
    const PrivateKey key = PrivateKey::random();
    const NameResponse response = NameResponse::create(QUrl(QStringLiteral("tcp://192.0.2.1:4000")), key);
    const QByteArray bytes = NameResponse::signedBytes(response.body());
    EXPECT_TRUE(bytes.startsWith(hex("dbcd6dd2ec72631e233f1336e28f8acd")));
    EXPECT_EQ(bytes, ModelToBix::convert(response.body(), true));
    EXPECT_EQ(response.signature().size(), PublicKey::detachedSignatureBytes);
    EXPECT_TRUE(key.publicKey().verifyDetached(ByteArray(bytes), ByteArray(response.signature())));
    EXPECT_EQ(response.body().address(), QStringLiteral("tcp://192.0.2.1:4000"));
    EXPECT_TRUE(response.body().extensions().isEmpty());
}

TEST(NameRecordsTest, ValidOnlyForSetsHoldingTheSigningKey)
{
    const PrivateKey k = PrivateKey::random();
    const PublicKey x = PrivateKey::random().publicKey();
    const NameResponse response = NameResponse::create(QUrl(QStringLiteral("tls://example.org:443")), k);
    EXPECT_TRUE(response.isValid({k.publicKey()}));
    // One matching key is enough and a foreign one beside it does no harm; with an empty set
    // nothing is valid.
    EXPECT_TRUE(response.isValid({k.publicKey(), x}));
    EXPECT_FALSE(response.isValid({}));
    EXPECT_FALSE(response.isValid({x}));
}

TEST(NameRecordsTest, AnyChangeBreaksTheSignature)
{
    const PrivateKey k = PrivateKey::random();
    const Set<PublicKey> trusted{k.publicKey()};
    const NameResponse response = NameResponse::create(QUrl(QStringLiteral("tcp://192.0.2.1:4000")), k);
    ASSERT_TRUE(response.isValid(trusted));

    NameResponse moved = response;
    // body() with an argument replaces the body and keeps the old signature, which was made for
    // port 4000 and not 4001.
    moved.body(NameResponseBody(response.body()).address(QStringLiteral("tcp://192.0.2.1:4001")));
    EXPECT_FALSE(moved.isValid(trusted));

    NameResponse extended = response;
    extended.body(NameResponseBody(response.body())
                      .extensions(Set<NameExtension>{NameExtension(QStringLiteral("n"), QByteArray("v"), 0)}));
    EXPECT_FALSE(extended.isValid(trusted));

    for (int i = 0; i < response.signature().size(); ++i) {
        QByteArray signature = response.signature();
        // Inverts the lowest bit of one signature byte at a time, so no byte can be left out of
        // the check unnoticed.
        signature[i] = char(signature[i] ^ 0x01);
        EXPECT_FALSE(NameResponse(response.body(), signature).isValid(trusted)) << "byte " << i;
    }
    // Signatures of 0, 63, 65 and 96 bytes must be answered with false rather than an exception.
    for (const QByteArray& signature :
         {QByteArray(), response.signature().left(63), response.signature() + '\0', QByteArray(96, '\0')})
        EXPECT_FALSE(NameResponse(response.body(), signature).isValid(trusted)) << signature.size();
}

TEST(NameRecordsTest, SignedExtensionsAreAccepted)
{
    // Extensions are part of the signed bytes: a server that signs them is believed.
    const PrivateKey k = PrivateKey::random();
    const NameResponseBody body(QStringLiteral("http://192.0.2.9/"),
                                {NameExtension(QStringLiteral("n"), QByteArray("v"), 1)});
    // Signed by hand because create() leaves the extensions empty. The extension is marked
    // mandatory, and isValid still accepts the answer: it judges the signature, not the content.
    const NameResponse response(body, k.signDetached(NameResponse::signedBytes(body)).toQByteArray());
    EXPECT_TRUE(response.isValid({k.publicKey()}));
    EXPECT_TRUE(roundTrip(response).isValid({k.publicKey()}));
}

TEST(NameRecordsTest, SignedDigestFormIsAccepted)
{
    const PrivateKey k = PrivateKey::random();
    const NameResponseBody body(QStringLiteral("tcp://192.0.2.1:4000"), {});
    // sign() gives a second signature form with its own length, signedDigestBytes; isValid has to
    // accept it as well as the detached form that create() writes.
    const ByteArray digest = k.sign(NameResponse::signedBytes(body));
    ASSERT_EQ(digest.size(), PublicKey::signedDigestBytes);
    EXPECT_TRUE(NameResponse(body, digest.toQByteArray()).isValid({k.publicKey()}));
}

TEST(NameRecordsTest, EmptyAddressIsSignedToo)
{
    const PrivateKey k = PrivateKey::random();
    // An empty address is no error when signing: isValid tells only who signed, so a valid answer
    // may still hold no address.
    const NameResponse response = NameResponse::create(QUrl(), k);
    EXPECT_TRUE(response.body().address().isEmpty());
    EXPECT_EQ(response.signature().size(), PublicKey::detachedSignatureBytes);
    EXPECT_TRUE(response.isValid({k.publicKey()}));
}

TEST(NameRecordsTest, NullTrustedKeyThrowsWhenReached)
{
    const PrivateKey k = PrivateKey::random();
    const NameResponse response = NameResponse::create(QUrl(QStringLiteral("tcp://192.0.2.1:4000")), k);
    try {
        // A null key in the set raises an exception instead of counting as a mismatch, so callers
        // must keep null keys out of their sets or be ready for it.
        response.isValid({PublicKey()});
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not perform operation on invalid PublicKey"));
    }
}

} // namespace NameRecordsTestLocal
