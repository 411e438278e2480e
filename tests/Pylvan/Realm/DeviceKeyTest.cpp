/*
 * Checks two key records of a realm: one ties a device's key to a user through two signatures, the
 * other carries a user's private key encrypted under a symmetric key. The first group of tests
 * builds records from private keys, from parts and from JSON, then compares bytes, JSON, order and
 * hash, and the outcome of verify(), which may be true, false or an exception. The second group
 * seals a private key, opens it again and damages it in several ways. Fixed keys serve where exact
 * bytes or order matter, random ones elsewhere.
 */
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/UserKey.h"

#include "Support/Thrown.h"

#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <memory>

namespace DeviceKeyTestLocal {

namespace {

using TestSupport::thrownMessage;

// Key pairs of RFC 8032, section 7.1, tests 1 to 3: seed and public key.
struct RfcKey {
    // Both fields are hex text: 64 digits for 32 bytes.
    const char* seed;
    const char* publicKey;
};
const RfcKey rfc1{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                  "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"};
const RfcKey rfc2{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                  "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"};
const RfcKey rfc3{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                  "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"};

// The private key is built from 64 bytes, the 32-byte seed followed by the 32-byte public key, so
// both halves of the pair are needed and their order matters.
PrivateKey privateKey(const RfcKey& key)
{
    return PrivateKey(ByteArray(QByteArray::fromHex(key.seed) + QByteArray::fromHex(key.publicKey)));
}

// The device of RFC test 2 signed into the user of RFC test 1. The bytes
// were computed with another Ed25519 implementation (OpenSSL).
const char* const userSignatureHex = "317895f2b868ffe2375adb6b43ae4e1698cee4c168f03db220729d47eb1f707a"
                                     "cfa91987e9e42c4de4fd51d9b359426a9621993fdf51ea612f07dd55baad4f0b";
const char* const publicKeySignatureHex = "d00056ff09e6c1d1602e2440cd0acfd6de23098a06251bdd19e65d888673a8a3"
                                          "b0983e04e339f7aa56b765327a1aea9a4564be7ec1856f7c0e935d538ecd9d06";
// The same device signed into the user of RFC test 3: its user signature
// starts with 04, so it sorts before the one above.
const char* const otherUserSignatureHex = "0406b556d84ae816cf01364cb57f3d8ba2d6af51d5c0c5dab76c1656edf6e69c"
                                          "981cb6fdfa22a9ef1c7f76f18649f21b71a5cbf1fa15a77c3de1ba0ae3e9e506";

// Returns a copy with one bit inverted. Bits count from the lowest bit of byte 0: bit 13 is byte
// 13 / 8 = 1, mask 1 << 5 = 0x20. Because of the xor the copy always differs from the input. The
// caller must keep bit below eight times the size.
ByteArray flipped(const ByteArray& bytes, size_t bit)
{
    ByteArray copy(bytes);
    copy[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    return copy;
}

QString compact(const QJsonObject& json)
{
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}

// Takes ownership of the text and frees it with delete[], so the pointer must come from new[] and
// must not be used by the caller afterwards.
QString diagnostic(char* text)
{
    const std::unique_ptr<char[]> owned(text);
    return QString::fromUtf8(owned.get());
}

} // namespace

// Ed25519 signatures are deterministic, so fixed key pairs give fixed bytes that can be compared
// in full.
TEST(RealmDeviceKey, RfcKeyPairsPinSignaturesJsonAndOrder)
{
    const PrivateKey user = privateKey(rfc1);
    const PrivateKey device = privateKey(rfc2);
    // The key pairs are the RFC's, and so are the signatures of the primitive.
    ASSERT_EQ(user.publicKey().encode().toHex(), QByteArray(rfc1.publicKey));
    ASSERT_EQ(device.publicKey().encode().toHex(), QByteArray(rfc2.publicKey));
    // The message is the single byte 0x72. These checks come before any DeviceKey is built, and
    // they are assertions: if the keys or the primitive are off, the test stops here instead of
    // reporting wrong device signatures.
    ASSERT_EQ(device.signDetached(QByteArray("\x72")).toQByteArray().toHex(),
              QByteArray("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));

    // The device's key comes first and the user's second. Both are private keys, so swapping them
    // would still compile but give a record for another peer.
    const Realm::DeviceKey key(device, user);
    EXPECT_EQ(key.peerKey(), PeerKey(device.publicKey()));
    EXPECT_EQ(key.userSignature().toQByteArray().toHex(), QByteArray(userSignatureHex));
    EXPECT_EQ(key.publicKeySignature().toQByteArray().toHex(), QByteArray(publicKeySignatureHex));

    // Binary fields are written as unpadded base64url, 43 characters for the 32-byte key and 86
    // for a 64-byte signature. For example, the key's first bytes 3d 40 17 become "PUAX".
    const QJsonObject expected{
        {"peer_key", "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw"},
        {"user_signature",
         "MXiV8rho_-I3WttrQ65OFpjO5MFo8D2yIHKdR-sfcHrPqRmH6eQsTeT9UdmzWUJqliGZP99R6mEvB91Vuq1PCw"},
        {"public_key_signature",
         "0ABW_wnmwdFgLiRAzQrP1t4jCYoGJRvdGeZdiIZzqKOwmD4E4zn3qla3ZTJ6GuqaRWS-fsGFb3wOk11Tjs2dBg"}};
    EXPECT_EQ(key.toJson(), expected);
    EXPECT_EQ(diagnostic(Realm::toString(key)), compact(expected));
    EXPECT_EQ(Realm::DeviceKey::fromJson(expected), key);
    EXPECT_TRUE(key.verify(user.publicKey()));

    // The order: by peer key first (3d40… < d75a… < fc51…), then by user
    // signature.
    const Realm::DeviceKey byOtherUser(device, privateKey(rfc3));
    // Signing the same device into another user changes the user signature but not the peer key,
    // which makes this pair a test of the second sort criterion: 04… against 31….
    EXPECT_EQ(byOtherUser.userSignature().toQByteArray().toHex(), QByteArray(otherUserSignatureHex));
    // The user's own key stands in as the device here, to get a record whose peer key is d75a….
    const Realm::DeviceKey userAsDevice(user, user);
    const Realm::DeviceKey third(privateKey(rfc3), user);
    EXPECT_TRUE(byOtherUser < key);
    EXPECT_FALSE(key < byOtherUser);
    EXPECT_TRUE(key < userAsDevice);
    EXPECT_TRUE(userAsDevice < third);
    // A strict order must not place a record before itself, or sorting and ordered lookups would
    // misbehave.
    EXPECT_FALSE(key < key);
}

TEST(RealmDeviceKey, VerifiesOnlyWithTheUsersKeyAndIntactSignatures)
{
    const PrivateKey user = PrivateKey::random();
    const PrivateKey device = PrivateKey::random();
    const Realm::DeviceKey key(device, user);
    // The loop below flips bits up to 511, that is byte 63, so both signatures must really have 64
    // bytes before it starts.
    ASSERT_EQ(key.userSignature().size(), 64u);
    ASSERT_EQ(key.publicKeySignature().size(), 64u);
    EXPECT_TRUE(key.verify(user.publicKey()));
    EXPECT_FALSE(key.verify(PrivateKey::random().publicKey()));
    // Signing with the device's key does not make the device an accepted user: verify() wants the
    // public key of the user.
    EXPECT_FALSE(key.verify(device.publicKey()));

    // Each of the 512 bits is flipped once in either signature while the other stays intact. A
    // check that skipped one signature, or ignored part of it, would let a damaged record through
    // here.
    for (size_t bit = 0; bit < 64 * 8; ++bit) {
        // This constructor takes finished parts and signs nothing, which is what allows a record
        // with a wrong signature to exist.
        const Realm::DeviceKey badUserSignature(key.peerKey(), flipped(key.userSignature(), bit),
                                                key.publicKeySignature());
        const Realm::DeviceKey badKeySignature(key.peerKey(), key.userSignature(),
                                               flipped(key.publicKeySignature(), bit));
        ASSERT_FALSE(badUserSignature.verify(user.publicKey())) << "user signature bit " << bit;
        ASSERT_FALSE(badKeySignature.verify(user.publicKey())) << "public-key signature bit " << bit;
    }

    // Another device's peer key with the same signatures, and signatures of
    // the wrong length.
    const Realm::DeviceKey otherPeer(PrivateKey::random().publicKey(), key.userSignature(),
                                     key.publicKeySignature());
    EXPECT_FALSE(otherPeer.verify(user.publicKey()));
    // A wrong length gives false, not an exception. The same holds below for a missing public-key
    // signature, as long as the user signature is present.
    const Realm::DeviceKey shortSignature(key.peerKey(), key.userSignature().left(63), key.publicKeySignature());
    EXPECT_FALSE(shortSignature.verify(user.publicKey()));
    const Realm::DeviceKey noKeySignature(key.peerKey(), key.userSignature(), ByteArray());
    EXPECT_FALSE(noKeySignature.verify(user.publicKey()));
}

TEST(RealmDeviceKey, OlderFormHasNoSignaturesAndCannotBeVerified)
{
    const PeerKey peer = PrivateKey::random().publicKey();
    // Absent signature fields are read as empty byte arrays. Writing the record yields all three
    // fields, with "" for the signatures, so the output is not identical to the input.
    const Realm::DeviceKey read(QJsonObject{{"peer_key", peer.encodeBase64()}});
    EXPECT_TRUE(read.userSignature().isEmpty());
    EXPECT_TRUE(read.publicKeySignature().isEmpty());
    EXPECT_EQ(read.toJson(),
              (QJsonObject{{"peer_key", peer.encodeBase64()}, {"user_signature", ""}, {"public_key_signature", ""}}));
    EXPECT_EQ(read, Realm::DeviceKey(peer));
    // Without a user signature verify() throws instead of returning false, so callers have to
    // handle both outcomes.
    EXPECT_EQ(thrownMessage([&] { read.verify(PrivateKey::random().publicKey()); }),
              "V1 Format, verification not supported");
    // A public-key signature alone does not make it verifiable.
    const Realm::DeviceKey halfSigned(peer, ByteArray(), ByteArray(QByteArray(64, 'x')));
    EXPECT_EQ(thrownMessage([&] { halfSigned.verify(PrivateKey::random().publicKey()); }),
              "V1 Format, verification not supported");
}

TEST(RealmDeviceKey, ReadingRefusesABadPeerKeyAndTakesSignaturesAsTheyAre)
{
    const PrivateKey user = PrivateKey::random();
    const Realm::DeviceKey key(PrivateKey::random(), user);
    const QJsonObject valid = key.toJson();
    // The null entry stands for a missing field. The others cover an empty string, values that are
    // not strings, and keys one byte below and above the required 32.
    const QList<QJsonValue> badPeerKeys = {QJsonValue(), QJsonValue(""), QJsonValue(42),
                                           QJsonValue(toBase64Url(QByteArray(31, 'a'))),
                                           QJsonValue(toBase64Url(QByteArray(33, 'a'))),
                                           QJsonValue(QJsonObject{{"peer_key", valid.value("peer_key")}})};
    for (const QJsonValue& bad : badPeerKeys) {
        // Each round starts from a fresh copy of the valid JSON, so the peer key is the one thing
        // wrong with it.
        QJsonObject json = valid;
        if (bad.isNull())
            json.remove("peer_key");
        else
            json.insert("peer_key", bad);
        // The braces matter: with parentheses the statement would declare a new variable named
        // json instead of reading the JSON.
        EXPECT_EQ(thrownMessage([&] { Realm::DeviceKey{json}; }), "Invalid size byte array for public key")
            << compact(json).toStdString();
    }

    // Odd signatures are kept as decoded and only fail verification.
    QJsonObject odd = valid;
    odd.insert("user_signature", toBase64Url("short"));
    // A number where text is expected is read as an empty signature, not refused.
    odd.insert("public_key_signature", 7);
    const Realm::DeviceKey read(odd);
    EXPECT_EQ(read.userSignature().toQByteArray(), QByteArray("short"));
    EXPECT_TRUE(read.publicKeySignature().isEmpty());
    // The five decoded bytes make the user signature non-empty, so verify() returns false here and
    // does not throw.
    EXPECT_FALSE(read.verify(user.publicKey()));
    // The number 7 was dropped on reading and is written as "", so a second reading gives an equal
    // record.
    EXPECT_EQ(Realm::DeviceKey(read.toJson()), read);
}

TEST(RealmDeviceKey, SignaturesCountInEqualityHashAndSets)
{
    const PrivateKey device = PrivateKey::random();
    const Realm::DeviceKey first(device, PrivateKey::random());
    // One device signed into two users: the peer keys are equal, and the signatures alone tell the
    // records apart.
    const Realm::DeviceKey second(device, PrivateKey::random());
    ASSERT_EQ(first.peerKey(), second.peerKey());
    EXPECT_NE(first, second);
    EXPECT_NE(first, Realm::DeviceKey(device.publicKey()));
    EXPECT_EQ(first < second, first.userSignature() < second.userSignature());
    // The keys are random, so which record is smaller varies between runs, but exactly one of the
    // two comparisons must hold.
    EXPECT_NE(first < second, second < first);

    const Realm::DeviceKey copy(Realm::DeviceKey::fromJson(first.toJson()));
    EXPECT_EQ(copy, first);
    // Equal records must hash alike under the same seed, or the set below could store the copy a
    // second time.
    for (uint seed : {0u, 1u, 0xdeadbeefu})
        EXPECT_EQ(Realm::qHash(copy, seed), Realm::qHash(first, seed));

    Set<Realm::DeviceKey> keys;
    keys.insert(first);
    keys.insert(second);
    keys.insert(copy);
    keys.insert(Realm::DeviceKey(device.publicKey()));
    // Four insertions leave three entries, since copy equals first.
    EXPECT_EQ(keys.size(), 3);
    EXPECT_TRUE(keys.contains(Realm::DeviceKey(first.toJson())));
    const List<Realm::DeviceKey> sorted = keys.sorted();
    EXPECT_EQ(sorted.first(), Realm::DeviceKey(device.publicKey())); // empty signatures first
    EXPECT_EQ(sorted.at(1), std::min(first, second));
}

TEST(RealmUserKey, OpensWithTheSealingKeyOnly)
{
    const PrivateKey secret = PrivateKey::random();
    const SymmetricKey sealing = SymmetricKey::generateKey();
    const Realm::UserKey key(sealing.encrypt(secret.key().toQByteArray()), secret.publicKey());
    // The sealed form is 96 bytes: the 64-byte private key plus 32 bytes added by the encryption.
    ASSERT_EQ(key.encryptedPrivateKey().size(), 16 + 64 + 16);

    const PrivateKey opened = key.privateKey(sealing);
    EXPECT_EQ(opened.publicKey(), key.publicKey());
    EXPECT_EQ(opened, secret);

    // The change is made to a copy, so key itself stays intact for the cases that still read from
    // it.
    QByteArray altered = key.encryptedPrivateKey();
    altered[20] = char(altered[20] ^ 1);
    // Every case must end in the same message, so a caller cannot tell a wrong key from damaged
    // data. The sealed seed decrypts properly but yields 32 bytes instead of 64, which shows that
    // the length of the opened key is checked too. The lambdas capture locals by reference and
    // must run within this test.
    const QList<std::pair<const char*, std::function<void()>>> failures = {
        {"another key", [&] { key.privateKey(SymmetricKey::generateKey()); }},
        {"an invalid key", [&] { key.privateKey(SymmetricKey()); }},
        {"altered bytes", [&] { Realm::UserKey(altered, secret.publicKey()).privateKey(sealing); }},
        {"truncated bytes",
         [&] { Realm::UserKey(key.encryptedPrivateKey().left(40), secret.publicKey()).privateKey(sealing); }},
        {"no bytes", [&] { Realm::UserKey(QByteArray(), secret.publicKey()).privateKey(sealing); }},
        {"a sealed 32-byte seed",
         [&] { Realm::UserKey(sealing.encrypt(secret.key().toQByteArray().left(32)), secret.publicKey())
                   .privateKey(sealing); }},
    };
    for (const auto& failure : failures)
        EXPECT_EQ(thrownMessage(failure.second), "Invalid size for private key") << failure.first;
}

TEST(RealmUserKey, JsonFormReadsBackAndRefusesABadPublicKey)
{
    const PrivateKey secret = PrivateKey::random();
    const Realm::UserKey key(SymmetricKey::generateKey().encrypt(secret.key().toQByteArray()), secret.publicKey());
    const QJsonObject json = key.toJson();
    // QJsonObject returns its keys sorted, so this list does not depend on the order of insertion.
    EXPECT_EQ(json.keys(), (QStringList{"encrypted_private_key", "public_key"}));
    EXPECT_EQ(json.value("encrypted_private_key").toString(), toBase64Url(key.encryptedPrivateKey()));
    EXPECT_EQ(json.value("public_key").toString(), secret.publicKey().encodeBase64());
    EXPECT_EQ(Realm::UserKey::fromJson(json), key);
    EXPECT_EQ(diagnostic(Realm::toString(key)), compact(json));

    // An empty object means there is no key and gives nullopt. An object with any content must
    // hold a valid public key, or reading throws, as the {"unrelated": 1} case below shows.
    EXPECT_EQ(Realm::UserKey::fromJson(QJsonObject()), std::nullopt);
    const std::optional<Realm::UserKey> noSecret =
        Realm::UserKey::fromJson(QJsonObject{{"public_key", secret.publicKey().encodeBase64()}});
    // A record without the sealed private key is still valid; its sealed bytes are simply empty.
    ASSERT_TRUE(noSecret);
    EXPECT_TRUE(noSecret->encryptedPrivateKey().isEmpty());

    for (const QJsonObject& bad :
         {QJsonObject{{"encrypted_private_key", json.value("encrypted_private_key")}},
          QJsonObject{{"public_key", toBase64Url(QByteArray(31, 'k'))}},
          QJsonObject{{"public_key", true}}, QJsonObject{{"unrelated", 1}}})
        EXPECT_EQ(thrownMessage([&] { Realm::UserKey::fromJson(bad); }), "Invalid size byte array for public key")
            << compact(bad).toStdString();
}

TEST(RealmUserKey, OrdersBySealedBytesAsUnsignedThenByPublicKey)
{
    const PublicKey low = PublicKey::from(QByteArray(32, '\x01'));
    const PublicKey high = PublicKey::from(QByteArray(32, '\x02'));
    // The record with the smaller sealed byte gets the larger public key, so a < b fails if the
    // public key were compared first.
    const Realm::UserKey a(QByteArray("\x7f"), high);
    // As signed chars the order would be reversed, with 0x80 as -128 and 0x7f as 127.
    const Realm::UserKey b(QByteArray("\x80"), low); // 0x80 is above 0x7f unsigned
    // The explicit length 2 keeps the zero byte. Without it the text would end at the zero, and c
    // would equal b.
    const Realm::UserKey c(QByteArray("\x80\x00", 2), low); // longer on an equal prefix
    const Realm::UserKey d(QByteArray("\x80\x00", 2), high);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(c < d);
    EXPECT_TRUE(d > a);
    EXPECT_FALSE(c < c);
    EXPECT_FALSE(c > c);
    EXPECT_NE(c, d);
    EXPECT_EQ(c, Realm::UserKey(QByteArray("\x80\x00", 2), PublicKey::from(QByteArray(32, '\x01'))));
}

} // namespace DeviceKeyTestLocal
