/*
 * Checks how a private key is sealed under a passphrase and opened again. Sealing derives a
 * symmetric key from the passphrase and a salt and encrypts the private key with it; opening
 * repeats the derivation, decrypts, and compares the result with the public key kept beside it.
 * The tests share one sealed value and build damaged or mismatched variants from its parts to pin
 * each refusal and its message. The rest covers the JSON form, where a bad public key fails on
 * reading but a missing ciphertext fails only on opening.
 */
#include "Pylvan/Identity/EncryptedPrivateKey.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/KeyDerivation.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <sodium.h>

namespace EncryptedPrivateKeyTestLocal {

using TestSupport::thrownMessage;

namespace {

// The "ä" is two bytes in UTF-8, so the 28 characters become 29 bytes, and a derivation over
// another encoding would give another key.
const QString passphrase = QStringLiteral("correct horse battery stäple");

// One sealed key shared by the tests: every seal and opening costs a full
// derivation.
struct Sealed {
    // Must stay declared before sealed: members are initialised in declaration order, and sealing
    // reads this key.
    PrivateKey key = PrivateKey::random();
    EncryptedPrivateKey sealed{key, passphrase};
};

// The function-local static is built on first use and then kept, so the derivation for sealing is
// paid once. It is handed out as const because the tests in this program share it; variants are
// made as new values.
const Sealed& sealed()
{
    static const Sealed value;
    return value;
}

} // namespace

TEST(EncryptedPrivateKey, OpensWithItsPassphraseAndCarriesThePublicKey)
{
    const Sealed& s = sealed();
    EXPECT_EQ(s.sealed.publicKey(), s.key.publicKey());
    EXPECT_EQ(s.sealed.salt().size(), size_t(16));
    EXPECT_EQ(s.sealed.encryptedPrivateKey().size(), 96);
    EXPECT_EQ(s.sealed.privateKey(passphrase).key(), s.key.key());
}

TEST(EncryptedPrivateKey, TheDerivationIsArgon2i13WithFixedCosts)
{
    // Opened by hand with libsodium's Argon2i 1.3 at 6 passes and 128 MiB:
    // the stored format does not depend on this code's own derivation.
    const Sealed& s = sealed();
    // 134217728 is 128 * 1024 * 1024. The costs are written out here and in the call below instead
    // of taken from the constants, so changing a constant fails the test: values already stored
    // would no longer open.
    EXPECT_EQ(KeyDerivation::opsLimit, 6u);
    EXPECT_EQ(KeyDerivation::memLimit, size_t(134217728));
    const QByteArray utf8 = passphrase.toUtf8();
    ByteArray derived(32);
    ASSERT_EQ(crypto_pwhash(derived.uchar(), derived.size(), utf8.constData(), utf8.size(), s.sealed.salt().uchar(),
                            6, 134217728, crypto_pwhash_ALG_ARGON2I13),
              0);
    // The decrypted bytes are the private key as it stands, with no wrapping of their own.
    EXPECT_EQ(SymmetricKey(derived).decrypt(s.sealed.encryptedPrivateKey()), s.key.key().toQByteArray());
}

TEST(EncryptedPrivateKey, TwoSealsOfOneKeyDiffer)
{
    const Sealed& s = sealed();
    const EncryptedPrivateKey again(s.key, passphrase);
    // The salt differs from one seal to the next, so the same key and passphrase give another
    // derived key and another ciphertext. Only the public key stays the same.
    EXPECT_FALSE(again.salt() == s.sealed.salt());
    EXPECT_NE(again.encryptedPrivateKey(), s.sealed.encryptedPrivateKey());
    EXPECT_EQ(again.publicKey(), s.sealed.publicKey());
}

TEST(EncryptedPrivateKey, RefusalsWhenOpening)
{
    const Sealed& s = sealed();
    QByteArray flipped = s.sealed.encryptedPrivateKey();
    // Flips the lowest bit of one byte inside the 96-byte ciphertext; its length stays right, so
    // only the content is wrong.
    flipped[40] = char(flipped[40] ^ 1);
    struct Case {
        const char* what;
        EncryptedPrivateKey value;
        QString passphrase;
        const char* message;
    };
    // Each case changes one part and keeps the others good. All five end in the same message, so a
    // caller cannot tell a wrong passphrase from damaged data by it.
    for (const Case& c : {
             Case{"wrong passphrase", s.sealed, QStringLiteral("wrong"), "Invalid size for private key"},
             Case{"empty passphrase", s.sealed, QString(), "Invalid size for private key"},
             Case{"altered ciphertext", EncryptedPrivateKey(flipped, s.sealed.salt().toQByteArray(), s.key.publicKey()),
                  passphrase, "Invalid size for private key"},
             Case{"truncated", EncryptedPrivateKey(s.sealed.encryptedPrivateKey().left(20),
                                                   s.sealed.salt().toQByteArray(), s.key.publicKey()),
                  passphrase, "Invalid size for private key"},
             Case{"short salt", EncryptedPrivateKey(s.sealed.encryptedPrivateKey(),
                                                    s.sealed.salt().toQByteArray().left(15), s.key.publicKey()),
                  passphrase, "Invalid size for private key"},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(thrownMessage([&] { c.value.privateKey(c.passphrase); }), QString::fromLatin1(c.message));
    }
}

TEST(EncryptedPrivateKey, EmptyPassphraseIsRefusedWhenSealing)
{
    // A value sealed under nothing could never be opened again.
    TestSupport::LogCapture capture;
    EXPECT_EQ(thrownMessage([] { EncryptedPrivateKey(PrivateKey::random(), QString()); }),
              QStringLiteral("Empty passphrase given"));
}

TEST(EncryptedPrivateKey, KeyThatIsNotThePublicKeysIsRefused)
{
    // The parts come from a JSON document or three stored columns: a public
    // key that does not belong to the sealed key must not pass unnoticed.
    const Sealed& s = sealed();
    // Ciphertext, salt and passphrase all fit, so decryption succeeds and only the comparison with
    // the public key is left to refuse it.
    const EncryptedPrivateKey otherPublic(s.sealed.encryptedPrivateKey(), s.sealed.salt().toQByteArray(),
                                          PrivateKey::random().publicKey());
    EXPECT_EQ(thrownMessage([&] { otherPublic.privateKey(passphrase); }),
              QStringLiteral("Decrypted private key does not match the public key"));

    // 64 bytes whose second half names the public key but whose seed is
    // another key's: opening them would sign as someone else.
    const SymmetricKey key = KeyDerivation::makeKey(passphrase, s.sealed.salt());
    // 32 seed bytes plus 32 public key bytes make the expected 64, so the size check passes.
    // Comparing just the second half with the public key would pass too; the seed has to be
    // checked as well.
    const QByteArray forged =
        PrivateKey::random().key().toQByteArray().left(32) + s.key.publicKey().encode();
    // Encrypted under the key derived from the same passphrase and salt, so opening gets as far as
    // the forged bytes.
    const EncryptedPrivateKey mixed(key.encrypt(forged), s.sealed.salt().toQByteArray(), s.key.publicKey());
    EXPECT_EQ(thrownMessage([&] { mixed.privateKey(passphrase); }),
              QStringLiteral("Decrypted private key does not match the public key"));
}

TEST(EncryptedPrivateKey, JsonFormKeepsEveryByte)
{
    const Sealed& s = sealed();
    const QJsonObject json = s.sealed.toJson();
    // QJsonObject returns its keys sorted, so this list does not depend on the order of insertion.
    EXPECT_EQ(json.keys(), (QStringList{"encrypted_private_key", "encrypted_private_key_salt", "public_key"}));
    // 96 bytes in base64 are 96 / 3 * 4 = 128 characters; the 16 salt bytes take 22 without
    // padding.
    EXPECT_EQ(json.value("encrypted_private_key").toString().size(), 128);
    EXPECT_EQ(json.value("encrypted_private_key_salt").toString().size(), 22);
    EXPECT_EQ(json.value("public_key").toString(), s.key.publicKey().encodeBase64());
    EXPECT_EQ(json.value("public_key").toString().size(), 43);
    EXPECT_EQ(fromBase64Url(json.value("encrypted_private_key").toString()), s.sealed.encryptedPrivateKey());

    QJsonObject withMore = json;
    withMore.insert("comment", "ignored");
    const EncryptedPrivateKey back = EncryptedPrivateKey::fromJson(withMore);
    EXPECT_EQ(back, s.sealed);
    EXPECT_EQ(back.privateKey(passphrase).key(), s.key.key());
}

TEST(EncryptedPrivateKey, JsonWithoutOrWithABadPublicKeyIsRefused)
{
    const QJsonObject json = sealed().sealed.toJson();
    struct Case {
        const char* what;
        QJsonValue publicKey;
    };
    // Undefined only marks the case in which the key is removed. The short text keeps 40 of 43
    // characters, which decode to 30 bytes instead of 32, and the number 12 is refused like an
    // empty text.
    for (const Case& c : {Case{"missing", QJsonValue(QJsonValue::Undefined)}, Case{"empty", QJsonValue("")},
                          Case{"short", QJsonValue(json.value("public_key").toString().left(40))},
                          Case{"not a string", QJsonValue(12)}}) {
        SCOPED_TRACE(c.what);
        QJsonObject bad = json;
        if (c.publicKey.isUndefined())
            bad.remove("public_key");
        else
            bad.insert("public_key", c.publicKey);
        EXPECT_EQ(thrownMessage([&] { EncryptedPrivateKey::fromJson(bad); }),
                  QStringLiteral("Invalid size byte array for public key"));
    }
}

TEST(EncryptedPrivateKey, JsonWithoutTheSealedKeyReadsButDoesNotOpen)
{
    const Sealed& s = sealed();
    QJsonObject json = s.sealed.toJson();
    json.remove("encrypted_private_key");
    // Characters outside the alphabet are skipped, not refused.
    json.insert("encrypted_private_key_salt", "!!" + json.value("encrypted_private_key_salt").toString());
    // Reading accepts the missing ciphertext as an empty one, and the salt still comes out whole
    // despite the "!!" in front of it. The refusal comes only when the key is asked for.
    const EncryptedPrivateKey read = EncryptedPrivateKey::fromJson(json);
    EXPECT_TRUE(read.encryptedPrivateKey().isEmpty());
    EXPECT_EQ(read.salt(), s.sealed.salt());
    EXPECT_EQ(thrownMessage([&] { read.privateKey(passphrase); }), QStringLiteral("Invalid size for private key"));
}

} // namespace EncryptedPrivateKeyTestLocal
