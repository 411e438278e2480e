/*
 * Pins the authenticated encryption of a 32-byte key: fixed outputs from a reference, round trips,
 * and how refusals are reported. Two families of calls run side by side. The QByteArray forms
 * return a null array when they refuse, while the buffer forms throw on misuse and return false
 * when the tag does not match. An empty array is a valid value and a null one is not, for
 * plaintext, nonce and result alike, so many checks ask isNull() rather than compare.
 */
#include "Wemba/Cryptography/SymmetricKey.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace SymmetricKeyTestLocal {

namespace {
QByteArray keccak256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Keccak_256);
}

// Counts up from the first value, one per byte: range(0xa0, 16) is a0 to af. The fixed key, 00 to
// 1f, and the fixed nonce therefore share no byte.
QByteArray range(int from, int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(from + i);
    return bytes;
}

QByteArray pattern(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

const QByteArray fixedKey = range(0, 32);
const QByteArray fixedNonce = range(0xa0, 16);

// The message must match exactly. A call that returns is reported as a failure without ending the
// test, so the calls after it still run.
void expectThrows(const std::function<void()>& call, const char* message)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), QString::fromLatin1(message));
    }
}
} // namespace

TEST(SymmetricKey, DuplexOutputMatchesTheReference)
{
    // ciphertext || tag from an independent reference of the duplex; long
    // outputs are pinned by their Keccak-256.
    struct Case {
        int plaintextBytes;
        unsigned tagBytes;
        int adBytes;
        const char* output; // hex, or "keccak:" and the hex of its Keccak-256
    };
    // The tag length does not touch the ciphertext: 40 bytes with tag 0 give just the first 40
    // bytes of the output with tag 16. Additional data does, as the 10-byte case starts with e2
    // instead of 6a. Lengths 167 and 168 lie on either side of a block boundary.
    const Case cases[] = {
        {0, 16, 0, "9f67f2b306bba7d916f752a866bf7fc9"},
        {1, 16, 0, "6a658bd86ef23ca83c28e13a90578fb7a1"},
        {40, 16, 0,
         "6a92044b0a0c1ad4e9b4948d6242f71579a76ebe381221674446a03c3694c199f5f2fad9564f293ad9be7435c26cdd631c9a3dd9bff8c074"},
        {167, 16, 0, "keccak:2e9c9999a4f3efafbe0555d0d272da8385f4614368475ef345fa52eec2b18b6d"},
        {168, 16, 0, "keccak:92b916a73427e8c42b4249ae7c3164a9aadec3fa3970c15da4b414f074ae65ad"},
        {400, 32, 0, "keccak:49a2b7f0e7035e4c5717c74bfd4a5472f98d3b6ca56a7e5db979f72be943225e"},
        {40, 200, 0, "keccak:e210ac7028d133de7972fbfa375ea1e3b0a566b26adf9302df6bf94a242d9a5c"},
        {40, 0, 0, "6a92044b0a0c1ad4e9b4948d6242f71579a76ebe381221674446a03c3694c199f5f2fad9564f293a"},
        {10, 16, 200, "e2bee6014c6f86d82f3c5ffc9ff20abfff9d8e193d31b4c1ad76"},
        {167, 167, 0, "keccak:1c78162d7e5b481649960c69a6a74075cdce46626e45eaae1e7279ea1bdf6be1"},
        {5, 168, 0, "keccak:2e7f178b04ccf93c2b4a689c3c78cc0bb8c3c0ccbda376cdb445a547e539a9f1"},
    };
    const SymmetricKey key(fixedKey);
    for (const Case& c : cases) {
        const QByteArray plaintext = pattern(c.plaintextBytes);
        const QByteArray ad = range(0, c.adBytes);
        QByteArray out(c.plaintextBytes + static_cast<int>(c.tagBytes), '\0');
        // The buffer form throws on an empty message, so this case goes through the QByteArray
        // form, which takes no additional data. QByteArray("") is empty but not null; a null
        // plaintext would be refused.
        if (c.plaintextBytes == 0) {
            out = key.encrypt(fixedNonce, QByteArray(""), c.tagBytes);
        } else {
            key.encrypt(fixedNonce, plaintext.constData(), plaintext.size(), ad.constData(), ad.size(), c.tagBytes,
                        out.data());
            if (c.adBytes == 0) {
                EXPECT_EQ(key.encrypt(fixedNonce, plaintext, c.tagBytes), out) << c.plaintextBytes;
            }
        }
        const QByteArray expected(c.output);
        if (expected.startsWith("keccak:"))
            EXPECT_EQ(keccak256(out).toHex(), expected.mid(7)) << c.plaintextBytes << "/" << c.tagBytes;
        else
            EXPECT_EQ(out.toHex(), expected) << c.plaintextBytes << "/" << c.tagBytes;

        QByteArray back(c.plaintextBytes, '\0');
        // The buffer form of decrypt throws when the ciphertext is no longer than its tag, so the
        // case without plaintext can't be opened this way.
        if (c.plaintextBytes > 0 && c.tagBytes > 0) {
            EXPECT_TRUE(key.decrypt(fixedNonce, out.constData(), out.size(), ad.constData(), ad.size(), c.tagBytes,
                                    back.data()));
            EXPECT_EQ(back, plaintext);
        }
    }
}

TEST(SymmetricKey, SealsFortyBytesToFiftySixAndOpensThem)
{
    const SymmetricKey key = SymmetricKey::generateKey();
    const QByteArray plaintext = pattern(40);
    const QByteArray nonce = EntropyPool::randomBytes(16);
    const QByteArray sealed = key.encrypt(nonce, plaintext, 16);
    EXPECT_EQ(sealed.size(), 56);
    EXPECT_EQ(key.decrypt(nonce, sealed, 16), plaintext);
    EXPECT_TRUE(key.decrypt(range(0, 16), sealed, 16).isNull()) << "another nonce";
    EXPECT_TRUE(SymmetricKey::generateKey().decrypt(nonce, sealed, 16).isNull()) << "another key";
}

TEST(SymmetricKey, EveryFlippedBitIsRefused)
{
    const SymmetricKey key(fixedKey);
    const QByteArray sealed = key.encrypt(fixedNonce, pattern(20), 16);
    // 20 bytes of text and 16 of tag make 288 bits, and both parts are covered. Bit 13, for
    // example, is mask 0x20 in byte 1.
    for (int bit = 0; bit < sealed.size() * 8; ++bit) {
        QByteArray damaged = sealed;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_TRUE(key.decrypt(fixedNonce, damaged, 16).isNull()) << bit;
        QByteArray out(20, '\0');
        EXPECT_FALSE(key.decrypt(fixedNonce, damaged.constData(), damaged.size(), 16, out.data())) << bit;
    }
}

TEST(SymmetricKey, SealedFormHasFreshNonces)
{
    const SymmetricKey key = SymmetricKey::generateKey();
    // This form makes its own nonce and carries it along: nonce and tag add 32 bytes, and two
    // calls on the same text differ. pattern(0) is empty but not null, so it seals to 32 bytes.
    for (int n : {0, 1, 100, 167, 168, 1000}) {
        const QByteArray plaintext = pattern(n);
        const QByteArray a = key.encrypt(plaintext);
        const QByteArray b = key.encrypt(plaintext);
        EXPECT_EQ(a.size(), n + 32);
        EXPECT_NE(a, b);
        EXPECT_EQ(key.decrypt(a), plaintext);
        // QByteArray's == takes null and empty as equal, so for n = 0 the line above would also
        // pass on a refusal.
        EXPECT_FALSE(key.decrypt(a).isNull());
        EXPECT_EQ(key.decrypt(a.left(16)), QByteArray()) << "too short for a tag";
    }
    EXPECT_TRUE(key.encrypt(QByteArray()).isNull());
    EXPECT_TRUE(key.decrypt(QByteArray()).isNull());
    EXPECT_TRUE(key.decrypt(QByteArray(31, 'x')).isNull());
}

TEST(SymmetricKey, BlockBoundariesAndLongTagsRoundTrip)
{
    const SymmetricKey key(fixedKey);
    struct Case {
        int plaintextBytes;
        unsigned tagBytes;
    };
    // 334 is 2 * 167 and 335 one more, so the text ends at a block's edge and just past it. A tag
    // of 200 is longer than a block, and 500 leaves the last block one byte short of full.
    const Case cases[] = {{167, 16}, {168, 16}, {334, 16}, {335, 32}, {40, 200}, {1, 0}, {500, 167}, {500, 168}};
    for (const Case& c : cases) {
        const QByteArray plaintext = pattern(c.plaintextBytes);
        const QByteArray sealed = key.encrypt(fixedNonce, plaintext, c.tagBytes);
        EXPECT_EQ(sealed.size(), c.plaintextBytes + static_cast<int>(c.tagBytes));
        EXPECT_EQ(key.decrypt(fixedNonce, sealed, c.tagBytes), plaintext) << c.plaintextBytes << "/" << c.tagBytes;
    }
}

TEST(SymmetricKey, EmptyPlaintextGivesTheTagAlone)
{
    const SymmetricKey key(fixedKey);
    const QByteArray tag = key.encrypt(fixedNonce, QByteArray(""), 16);
    EXPECT_EQ(tag.size(), 16);
    // Opened text of no length comes back empty but not null. A caller must test isNull(), as
    // isEmpty() would take this success for a refusal.
    const QByteArray opened = key.decrypt(fixedNonce, tag, 16);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(opened.isNull());
}

TEST(SymmetricKey, ZeroTagAlwaysOpens)
{
    const SymmetricKey key(fixedKey);
    const QByteArray sealed = key.encrypt(fixedNonce, pattern(10), 0);
    EXPECT_EQ(sealed.size(), 10);
    QByteArray damaged = sealed;
    // With a tag of 0 bytes there is nothing to compare, so decrypt has no ground to refuse and a
    // changed ciphertext still gives a result.
    damaged[0] = static_cast<char>(damaged[0] ^ 1);
    EXPECT_FALSE(key.decrypt(fixedNonce, damaged, 0).isNull());
}

TEST(SymmetricKey, NoNonceIsEmptyButNotNull)
{
    const SymmetricKey key(fixedKey);
    EXPECT_TRUE(SymmetricKey::noNonce.isEmpty());
    EXPECT_FALSE(SymmetricKey::noNonce.isNull());
    const QByteArray sealed = key.encrypt(SymmetricKey::noNonce, pattern(10), 16);
    EXPECT_EQ(key.decrypt(SymmetricKey::noNonce, sealed, 16), pattern(10));
    // A null nonce counts as forgotten and is refused; a caller who means to use none has to say
    // so with noNonce.
    EXPECT_TRUE(key.encrypt(QByteArray(), pattern(10), 16).isNull());
}

TEST(SymmetricKey, InvalidKeysAreRefusedByEveryOperation)
{
    const SymmetricKey shortKey(range(0, 31));
    EXPECT_FALSE(shortKey.isValid());
    EXPECT_TRUE(shortKey.toByteArray().isEmpty());
    EXPECT_TRUE(shortKey.encrypt(pattern(5)).isNull());
    EXPECT_TRUE(shortKey.encrypt(fixedNonce, pattern(5), 16).isNull());
    // 20 bytes are long enough for a 16-byte tag, so it is the key that causes this refusal and
    // not the length.
    EXPECT_TRUE(shortKey.decrypt(fixedNonce, pattern(20), 16).isNull());
    char out[64];
    expectThrows([&] { shortKey.encrypt(fixedNonce, "abc", 3, 16, out); }, "Invalid SymmetricKey can not encrypt");
    expectThrows([&] { shortKey.decrypt(fixedNonce, out, 20, 16, out); }, "Invalid SymmetricKey can not decrypt");

    SymmetricKey cleared(fixedKey);
    EXPECT_TRUE(cleared.isValid());
    cleared.clear();
    EXPECT_FALSE(cleared.isValid());
}

TEST(SymmetricKey, BufferFormsThrowOnMisuse)
{
    const SymmetricKey key(fixedKey);
    char out[64];
    expectThrows([&] { key.encrypt(QByteArray(), "abc", 3, 16, out); },
                 "SymmetricKey can not encrypt with null nonce");
    expectThrows([&] { key.encrypt(fixedNonce, nullptr, 3, 16, out); }, "SymmetricKey can not encrypt empty message");
    expectThrows([&] { key.encrypt(fixedNonce, "abc", 0, 16, out); }, "SymmetricKey can not encrypt empty message");
    expectThrows([&] { key.decrypt(QByteArray(), out, 20, 16, out); },
                 "SymmetricKey can not decrypt with null nonce");
    expectThrows([&] { key.decrypt(fixedNonce, nullptr, 20, 16, out); },
                 "SymmetricKey can not decrypt empty ciphertext");
    // 16 bytes with a 16-byte tag leave no text, which this form refuses. The QByteArray form
    // opens the same length to an empty text, as EmptyPlaintextGivesTheTagAlone shows.
    expectThrows([&] { key.decrypt(fixedNonce, out, 16, 16, out); },
                 "SymmetricKey can not decrypt too small ciphertext");
}

TEST(SymmetricKey, KeysFromBytesSecureBuffersAndSponges)
{
    // The braces are needed: with parentheses, SymmetricKey fromBytes(ByteArray(fixedKey)) would
    // declare a function taking a parameter named fixedKey.
    const SymmetricKey fromBytes{ByteArray(fixedKey)};
    const SymmetricKey fromSecure{SecureByteArray(fixedKey)};
    EXPECT_EQ(fromBytes.toQByteArray(), fixedKey);
    EXPECT_EQ(fromSecure.toQByteArray(), fixedKey);
    // One byte too many is as invalid as one too few: a key has exactly 32 bytes.
    EXPECT_FALSE(SymmetricKey(SecureByteArray(range(0, 33))).isValid());

    Sponge sponge(range(0, 32), false);
    // The key is the next 32 bytes of the sponge's stream, here the hash of its seed. They come
    // from the sponge without moving it, so the caller later squeezes the same bytes.
    const SymmetricKey fromSponge(sponge);
    EXPECT_EQ(fromSponge.toQByteArray(), keccak256(range(0, 32)));
    EXPECT_EQ(sponge.squeeze(32), keccak256(range(0, 32))) << "the caller's sponge is not advanced";

    const SymmetricKey a = SymmetricKey::generateKey();
    const SymmetricKey b = SymmetricKey::generateKey();
    EXPECT_TRUE(a.isValid());
    EXPECT_TRUE(b.isValid());
    EXPECT_NE(a.toQByteArray(), b.toQByteArray());
}

TEST(SymmetricKey, MisuseOfTheByteArrayFormsIsLoggedAsInvariant)
{
    const SymmetricKey key(fixedKey);
    const SymmetricKey invalid(range(0, 31));
    struct Case {
        std::function<QByteArray()> call;
        const char* condition; // null: no log line
    };
    // The strings are the text of the failed conditions as the log shows them, so rewording a
    // condition in the key's code means changing it here too. The cases with nullptr are refusals
    // that must stay silent: an invalid key in the sealed forms, and a wrong tag.
    const Case cases[] = {
        {[&] { return key.decrypt(QByteArray(31, 'x')); }, "encrypted.size() < static_cast<int>(tagBytes)"},
        {[&] { return invalid.encrypt(fixedNonce, pattern(3), 16); }, "isValid() == false"},
        {[&] { return key.encrypt(QByteArray(), pattern(3), 16); }, "nonce.isNull()"},
        {[&] { return key.encrypt(fixedNonce, QByteArray(), 16); }, "plaintext.isNull()"},
        {[&] { return invalid.decrypt(fixedNonce, pattern(30), 16); }, "!isValid()"},
        {[&] { return key.decrypt(QByteArray(), pattern(30), 16); }, "nonce.isNull()"},
        {[&] { return key.decrypt(fixedNonce, pattern(15), 16); }, "encrypted.size() < static_cast<int>(tagBytes)"},
        {[&] { return invalid.encrypt(pattern(3)); }, nullptr},
        {[&] { return invalid.decrypt(pattern(40)); }, nullptr},
        {[&] { return key.decrypt(fixedNonce, pattern(40), 16); }, nullptr}, // wrong tag
    };
    for (const Case& c : cases) {
        // A new capture for each case, made before the call, keeps the lines of earlier cases out
        // of the count.
        TestSupport::LogCapture capture;
        EXPECT_TRUE(c.call().isNull());
        if (c.condition == nullptr) {
            EXPECT_TRUE(capture.events().isEmpty()) << capture.fullMessages().join("\n").toStdString();
            continue;
        }
        ASSERT_EQ(capture.count(Severity::Bug), 1) << c.condition;
        const QString text = capture.fullMessages().value(0);
        EXPECT_TRUE(text.contains(QString::fromLatin1(c.condition))) << text.toStdString();
        EXPECT_TRUE(capture.contains(Severity::Bug, "Invariant")) << text.toStdString();
    }
}

} // namespace SymmetricKeyTestLocal
