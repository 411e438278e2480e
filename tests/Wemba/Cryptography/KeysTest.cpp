/*
 * Exercises PrivateKey, PublicKey and PeerKey through their callers' view: signing, boxes between
 * keys, text forms, order, hashing and the refusal of wrong-sized, cleared or null keys. A test
 * usually draws a random private key, takes its public half and lets one side check the other, so
 * verify answers for sign and decrypt for encrypt. Fixed expectations come from one constant key,
 * seed and public key joined, whose signature is known in advance. Errors are pinned by their
 * exact text, so rewording a message in the key classes breaks these tests. The cases that use
 * threads write to separate result slots and join before comparing.
 */
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/PrettyPrint.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QSet>
#include <QVariant>

#include <sodium.h>

#include <functional>
#include <thread>

namespace KeysTestLocal {

namespace {
const QByteArray rfcSeed = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const QByteArray rfcPublic = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const QByteArray rfcSignature = QByteArray::fromHex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b");

// Joins the 32-byte seed and the 32-byte public key into 64 bytes, the layout libsodium uses for
// an Ed25519 secret key.
PrivateKey rfcKey()
{
    return PrivateKey(ByteArray(rfcSeed + rfcPublic));
}

// Passes only when the call throws a RuntimeException with exactly this message. Returning
// normally is recorded as a failure, and an exception of another type is not caught here, so it
// leaves the helper and fails the running test.
void expectThrows(const std::function<void()>& call, const char* message)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), QString::fromLatin1(message));
    }
}

// 32 bytes that are not a point of the curve.
const QByteArray notAPoint = QByteArray::fromHex("0200000000000000000000000000000000000000000000000000000000000000");
} // namespace

TEST(PrivateKey, Rfc8032FirstVector)
{
    const PrivateKey key = rfcKey();
    EXPECT_EQ(key.publicKey().encode().toHex(), rfcPublic.toHex());
    // Ed25519 signatures are deterministic, so the result can be compared byte for byte. That the
    // known signature of the empty message comes out also shows that signDetached signs the data
    // itself and not a digest of it.
    EXPECT_EQ(key.signDetached(QByteArray()).toQByteArray().toHex(), rfcSignature.toHex());
    EXPECT_TRUE(key.publicKey().verifyDetached(ByteArray(), ByteArray(rfcSignature)));
    EXPECT_TRUE(key.publicKey().verify(QByteArray(), rfcSignature));
}

TEST(PrivateKey, RandomKeysAndTheirTexts)
{
    QSet<QString> texts;
    for (int i = 0; i < 300; ++i) {
        // The first character holds the top six bits of the key, so in URL-safe Base64 about one
        // key in 64 would begin with '-'. Among 300 unfiltered keys some 4.7 such texts are
        // expected, enough for a missing filter to show up in almost any run.
        const PrivateKey key = PrivateKey::random();
        const QString text = key.publicKey().encodeBase64();
        EXPECT_FALSE(text.startsWith('-')) << text.toStdString();
        // Without padding, 32 bytes are 256 bits, which at six bits a character need 43
        // characters; the 64 bytes of a private key are 512 bits and need 86.
        EXPECT_EQ(text.size(), 43);
        EXPECT_EQ(key.publicKey().toTag(), text.left(8));
        EXPECT_EQ(key.keyBase64().size(), 86);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 300);
}

TEST(PrivateKey, TextRoundTripAndBadSizes)
{
    const PrivateKey key = PrivateKey::random();
    EXPECT_EQ(PrivateKey::fromBase64(key.keyBase64()), key);
    EXPECT_TRUE(PrivateKey::fromBase64(key.keyBase64(), std::nothrow).has_value());
    // 80 characters decode to 60 bytes, four short of a private key. The nothrow form answers with
    // an empty optional where the other form throws.
    EXPECT_FALSE(PrivateKey::fromBase64(key.keyBase64().left(80), std::nothrow).has_value());
    expectThrows([] { PrivateKey(ByteArray(63u)); }, "Invalid size for private key");
    // Three characters carry 18 bits, so two whole bytes, and the text fails on the same size rule
    // as the 63 bytes above.
    expectThrows([] { PrivateKey::fromBase64(QStringLiteral("abc")); }, "Invalid size for private key");
}

TEST(PrivateKey, SignedDigestsAndDetachedSignatures)
{
    const PrivateKey key = PrivateKey::random();
    const PublicKey pub = key.publicKey();
    const QByteArray data("the data");
    const ByteArray signedDigest = key.sign(data);
    const ByteArray detached = key.signDetached(data);
    // 96 bytes are the 64-byte signature followed by the 32-byte digest; the detached form is the
    // signature alone.
    ASSERT_EQ(signedDigest.size(), 96u);
    ASSERT_EQ(detached.size(), 64u);
    // The signed digest carries the 32-byte digest after the signature.
    EXPECT_EQ(signedDigest.mid(64).toQByteArray(), PublicKey::signingDigest(data).squeeze(32));

    struct Case {
        ByteArray signature;
        bool valid;
    };
    // The length of the signature selects how it is read: 96 bytes as a signed digest, 64 as a
    // detached signature. The neighbouring lengths 95, 97 and 63, and an empty signature, must
    // give false rather than an exception.
    const Case cases[] = {
        {signedDigest, true},
        {detached, true},
        {signedDigest.left(95), false},
        {signedDigest + QByteArray(1, '\0'), false},
        {detached.left(63), false},
        {ByteArray(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pub.verify(data, c.signature), c.valid) << c.signature.size();
    EXPECT_FALSE(pub.verify(QByteArray("other data"), signedDigest));
    EXPECT_FALSE(pub.verify(QByteArray("other data"), detached));
    // The digest inside still matches the data here, so only the check of the signature against
    // the key can refuse it.
    EXPECT_FALSE(PrivateKey::random().publicKey().verify(data, signedDigest));

    // Byte 70 is byte 6 of the digest, since 70 - 64 = 6, so the signature bytes stay intact. The
    // carried digest must therefore take part in the check and not merely travel along.
    ByteArray damaged = signedDigest;
    damaged[70] ^= 1;
    EXPECT_FALSE(pub.verify(data, damaged));
    // The overload that takes a digest state has to apply the length rule too, with one byte
    // missing and one byte too many.
    EXPECT_FALSE(pub.verify(PublicKey::signingDigest(data), signedDigest.left(95)));
    EXPECT_FALSE(pub.verify(PublicKey::signingDigest(data), signedDigest + QByteArray(1, '\0')));
}

TEST(PrivateKey, SigningFromASpongeLeavesItUnchanged)
{
    const PrivateKey key = PrivateKey::random();
    Sponge transcript(QByteArray(32, 't'), false);
    transcript.absorb(QByteArray("first"));
    // Both signatures must verify against the transcript as it stands after signing. If sign
    // squeezed the caller's sponge instead of a copy, the state would have moved on and the checks
    // below would fail.
    const ByteArray one = key.sign(transcript);
    const ByteArray two = key.sign(transcript);
    EXPECT_TRUE(key.publicKey().verify(transcript, one));
    EXPECT_TRUE(key.publicKey().verify(transcript, two));
    // Absorbing more moves the transcript on, so a signature of the earlier state must stop
    // matching.
    transcript.absorb(QByteArray("more"));
    EXPECT_FALSE(key.publicKey().verify(transcript, one));
}

TEST(PrivateKey, BoxesBetweenTwoKeys)
{
    const PrivateKey alice = PrivateKey::random();
    const PrivateKey bob = PrivateKey::random();
    const QByteArray message("meet at noon");
    const QByteArray box = alice.encrypt(bob.publicKey(), message);
    // The 40 extra bytes match crypto_box's 24-byte nonce plus its 16-byte authentication tag: the
    // 12 bytes of this message give a box of 52.
    EXPECT_EQ(box.size(), message.size() + 40);
    EXPECT_EQ(bob.decrypt(box, alice.publicKey()), message);
    EXPECT_NE(alice.encrypt(bob.publicKey(), message), box) << "fresh nonce";

    QByteArray altered = box;
    altered[30] = static_cast<char>(altered[30] ^ 1);
    // An altered box and a wrong recipient give the same message, so a caller can't tell the two
    // cases apart from the error.
    expectThrows([&] { bob.decrypt(altered, alice.publicKey()); }, "Could not decrypt message");
    expectThrows([&] { PrivateKey::random().decrypt(box, alice.publicKey()); }, "Could not decrypt message");

    // With no other key named, the box is made by the key for itself and the same key opens it;
    // both byte array types are covered.
    const ByteArray own = alice.encrypt(ByteArray(message));
    EXPECT_EQ(alice.decrypt(own).toQByteArray(), message);
    EXPECT_EQ(alice.decrypt(alice.encrypt(message)), message);

    // Each side combines its own private key with the other's public key and must arrive at the
    // same 32 bytes, which is what lets either of them open the other's boxes.
    EXPECT_EQ(alice.sharedSecret(bob.publicKey()), bob.sharedSecret(alice.publicKey()));
    EXPECT_EQ(alice.sharedSecret(bob.publicKey()).size(), 32u);
}

TEST(PrivateKey, EmptyPlaintextBoxOpensAndShorterBoxesAreRefused)
{
    const PrivateKey alice = PrivateKey::random();
    const PrivateKey bob = PrivateKey::random();
    const QByteArray box = alice.encrypt(bob.publicKey(), QByteArray(""));
    ASSERT_EQ(box.size(), 40);
    const QByteArray opened = bob.decrypt(box, alice.publicKey());
    EXPECT_TRUE(opened.isEmpty());
    // An opened empty message is empty but not null, so code that tests isNull() doesn't mistake a
    // successful opening for an absent result.
    EXPECT_FALSE(opened.isNull());
    EXPECT_TRUE(bob.decrypt(ByteArray(box), alice.publicKey()).isEmpty());
    QByteArray altered = box;
    // Index 39 is the last byte of the smallest box. Even with no message bytes to protect, a
    // changed byte must be detected.
    altered[39] = static_cast<char>(altered[39] ^ 1);
    expectThrows([&] { bob.decrypt(altered, alice.publicKey()); }, "Could not decrypt message");
    // One byte below the 40-byte minimum is refused by length, with its own message, before any
    // decryption is tried.
    expectThrows([&] { bob.decrypt(box.left(39), alice.publicKey()); }, "box is too small for encrypted data");
    expectThrows([&] { bob.decrypt(QByteArray(), alice.publicKey()); }, "box is too small for encrypted data");
}

TEST(PrivateKey, ClearedKeyIsRefused)
{
    PrivateKey key = PrivateKey::random();
    const PublicKey other = PrivateKey::random().publicKey();
    // Made before clear(), so the decrypt below gets a box of proper size and its failure comes
    // from the state of the key.
    const QByteArray box = key.encrypt(QByteArray("x"));
    key.clear();
    EXPECT_FALSE(key.isValid());
    EXPECT_TRUE(key.key().isEmpty());
    // The three families of calls report a cleared key with different texts: deriving the public
    // key, box operations and signing. Signing notices it through the key size.
    expectThrows([&] { key.publicKey(); }, "Could not convert invalid private key into public key");
    expectThrows([&] { key.encrypt(other, QByteArray("x")); }, "PrivateKey state is invalid");
    expectThrows([&] { key.sharedSecret(other); }, "PrivateKey state is invalid");
    expectThrows([&] { key.decrypt(box, other); }, "PrivateKey state is invalid");
    expectThrows([&] { key.signDetached(QByteArray("x")); },
                 "private signature key size is not equal to crypto_sign_SECRETKEYBYTES");
    expectThrows([&] { key.sign(QByteArray("x")); },
                 "private signature key size is not equal to crypto_sign_SECRETKEYBYTES");
}

// The public key is made once per key and handed out by every publicKey() of
// the key and of its copies: it has the bytes and the Curve25519 form that a
// fresh derivation gives, copies and moves keep it, and clear() takes it from
// the cleared key alone.
TEST(PrivateKey, PublicKeyIsMadeOnceAndKeptRight)
{
    const PrivateKey key = PrivateKey::random();
    const QByteArray secret = key.key().toQByteArray();
    // The last 32 bytes of the 64-byte secret key are the public key, which gives an expected
    // value without calling publicKey().
    const QByteArray expected = secret.mid(32);
    unsigned char curve[crypto_box_PUBLICKEYBYTES];
    // The reference Curve25519 form is computed directly with libsodium, independent of the
    // classes under test; zero means the conversion succeeded.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(curve, reinterpret_cast<const unsigned char*>(expected.constData())),
              0);
    const QByteArray expectedCurve(reinterpret_cast<const char*>(curve), sizeof curve);

    PrivateKey copy = key;
    PrivateKey assigned = PrivateKey::random();
    assigned = key;
    PrivateKey moveSource = key;
    const PrivateKey moved = std::move(moveSource);
    const PrivateKey rebuilt{ByteArray(secret)};
    // Pointers let the loop ask the original holders. A list of keys by value would copy each one
    // and test the copies instead.
    for (const PrivateKey* holder : std::initializer_list<const PrivateKey*>{&key, &copy, &assigned, &moved, &rebuilt}) {
        // The second round checks that a repeated request gives the same bytes as the first.
        for (int i = 0; i < 2; ++i) {
            const PublicKey publicKey = holder->publicKey();
            EXPECT_EQ(publicKey.encode(), expected);
            EXPECT_EQ(publicKey.cryptoKey().toQByteArray(), expectedCurve);
        }
    }

    // Used from several threads at once, the one key converts to one result.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them; no lock is needed.
    std::vector<QByteArray> results(4);
    // Built afresh from the bytes, because the loop above has already asked the other holders for
    // their converted form. The threads are thus the first to request it from this key.
    const PrivateKey shared{ByteArray(secret)};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&, i] { results[static_cast<size_t>(i)] = shared.publicKey().cryptoKey().toQByteArray(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const QByteArray& result : results)
        EXPECT_EQ(result, expectedCurve);

    // Taken before clear() to show that a public key already handed out outlives the clearing of
    // its source, and that the key it was copied from keeps working.
    const PublicKey handedOut = copy.publicKey();
    copy.clear();
    expectThrows([&] { copy.publicKey(); }, "Could not convert invalid private key into public key");
    EXPECT_EQ(handedOut.encode(), expected);
    EXPECT_EQ(key.publicKey(), handedOut);
    EXPECT_EQ(key.publicKey().cryptoKey().toQByteArray(), expectedCurve);
}

TEST(PublicKey, SizesAndNothrowForms)
{
    // Zero bytes and the two lengths on either side of 32. The throwing and nothrow forms must
    // agree on which sizes they refuse.
    for (int size : {0, 31, 33}) {
        expectThrows([&] { PublicKey::from(QByteArray(size, 'k')); }, "Invalid size byte array for public key");
        EXPECT_FALSE(PublicKey::from(QByteArray(size, 'k'), std::nothrow).has_value());
        EXPECT_FALSE(PeerKey::from(QByteArray(size, 'k'), std::nothrow).has_value());
    }
    expectThrows([] { PublicKey(ByteArray(31u)); }, "Could not construct PublicKey with wrong size");
    // Four characters decode to three bytes, valid Base64 but far too short for a key.
    EXPECT_FALSE(PublicKey::fromBase64(QStringLiteral("AAAA"), std::nothrow).has_value());
    EXPECT_FALSE(PeerKey::fromBase64(QStringLiteral("AAAA"), std::nothrow).has_value());

    const PublicKey key = PrivateKey::random().publicKey();
    EXPECT_EQ(PublicKey::fromBase64(key.encodeBase64()), key);
    EXPECT_EQ(*PeerKey::fromBase64(key.encodeBase64(), std::nothrow), key);
    EXPECT_EQ(*PeerKey::from(key.encode(), std::nothrow), key);
    EXPECT_EQ(PublicKey::from(key.encode()).encode(), key.encode());
}

TEST(PublicKey, NotAPointIsConstructedButInvalid)
{
    // Construction checks the size alone. Whether the bytes are usable shows only in isValid() and
    // in the conversion to Curve25519, so a key that is not null can still be invalid.
    const PublicKey key = PublicKey::from(notAPoint);
    EXPECT_FALSE(key.isNull());
    EXPECT_FALSE(key.isValid());
    // Asked twice, so that a failed conversion is reported again instead of leaving a half-made
    // result for the second call.
    for (int i = 0; i < 2; ++i)
        expectThrows([&] { key.cryptoKey(); }, "PublicKey: Could not convert ed25519 to curve25519");
    // Encrypting needs the recipient's Curve25519 form, so the conversion error surfaces through
    // encrypt unchanged.
    expectThrows([&] { PrivateKey::random().encrypt(key, QByteArray("x")); },
                 "PublicKey: Could not convert ed25519 to curve25519");
    EXPECT_TRUE(PrivateKey::random().publicKey().isValid());
}

TEST(PublicKey, NullKey)
{
    const PublicKey null;
    EXPECT_TRUE(null.isNull());
    EXPECT_FALSE(null.isValid());
    EXPECT_EQ(null, PublicKey());
    EXPECT_TRUE(null.encode().isEmpty());
    EXPECT_TRUE(null.encodeBase64().isEmpty());
    EXPECT_TRUE(null.toTag().isEmpty());
    const PublicKey key = PrivateKey::random().publicKey();
    EXPECT_NE(null, key);
    EXPECT_NE(key, null);
    // A null key sorts before a real one and not before itself, as the strict ordering of sorted
    // containers requires.
    EXPECT_TRUE(null < key);
    EXPECT_FALSE(key < null);
    EXPECT_FALSE(null < null);
    expectThrows([&] { null.cryptoKey(); }, "Could not perform operation on invalid PublicKey");
    // 64 and 96 are accepted signature lengths, so the length rule cannot answer first and the
    // null key itself must be refused.
    expectThrows([&] { null.verify(QByteArray("x"), QByteArray(64, 's')); },
                 "Could not perform operation on invalid PublicKey");
    expectThrows([&] { null.verify(PublicKey::signingDigest(QByteArray("x")), QByteArray(96, 's')); },
                 "Could not perform operation on invalid PublicKey");
    EXPECT_FALSE(null.verifyDetached(ByteArray(), ByteArray(5u))) << "a wrong size is false before the key is used";
    // Clearing a copy must leave the key it was copied from untouched.
    PublicKey cleared = key;
    cleared.clear();
    EXPECT_TRUE(cleared.isNull());
    EXPECT_FALSE(key.isNull());
}

TEST(PublicKey, OrderEqualityAndHash)
{
    QByteArray low(32, '\0');
    QByteArray high(32, '\0');
    // As signed chars 0x80 would be -128 and sort before 0x7f, which is 127; compared unsigned,
    // 128 follows 127.
    low[0] = 0x7f;
    high[0] = static_cast<char>(0x80);
    const PublicKey a = PublicKey::from(low);
    const PublicKey b = PublicKey::from(high);
    EXPECT_TRUE(a < b) << "bytes compare unsigned";
    EXPECT_FALSE(b < a);
    const PublicKey aAgain = PublicKey::from(low);
    EXPECT_EQ(a, aAgain);
    EXPECT_EQ(qHash(a, 5), qHash(aAgain, 5));
    // The seed is mixed in by XOR, so the hash with seed 5 equals the unseeded hash XOR 5.
    EXPECT_EQ(qHash(a, 0) ^ 5u, qHash(a, 5));
    EXPECT_EQ(qHash(PublicKey()), qHashBits(nullptr, 0, 0));

    QHash<PeerKey, int> table;
    table.insert(PeerKey(a), 1);
    table.insert(PeerKey(b), 2);
    // Looked up with a key built separately from the same bytes, so the hit depends on equal
    // content and an equal hash, not on a shared object.
    EXPECT_EQ(table.value(PeerKey(aAgain)), 1);
    EXPECT_EQ(PeerKey(a), a);
}

TEST(PublicKey, ConvertsOnceAcrossThreads)
{
    const PublicKey key = PrivateKey::random().publicKey();
    std::vector<std::thread> threads;
    std::vector<QByteArray> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // Copied inside the thread, so copying the key runs concurrently as well as converting
            // it.
            const PublicKey copy = key;
            results[static_cast<size_t>(i)] = copy.cryptoKey().toQByteArray();
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const QByteArray& result : results)
        EXPECT_EQ(result, results[0]);
    // Equality alone would also hold for four empty results; the size rules that out.
    EXPECT_EQ(results[0].size(), 32);
}

TEST(PublicKey, PrettyPrintShowsTheTag)
{
    const PublicKey key = rfcKey().publicKey();
    EXPECT_EQ(prettyPrint(QVariant::fromValue(key)), key.toTag());
    EXPECT_EQ(prettyPrint(QVariant::fromValue(PeerKey(key))), key.toTag());
    // Eight characters cover the first six bytes: d7 5a 98 gives 11qY and 01 82 b1 gives AYKx.
    EXPECT_EQ(key.toTag(), QStringLiteral("11qYAYKx"));
}

} // namespace KeysTestLocal
