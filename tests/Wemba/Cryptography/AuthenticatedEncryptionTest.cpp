/*
 * Checks encryption with three ciphers by round trips, by exact refusal messages and by comparing
 * output with a published vector, libsodium and SymmetricKey. The fixture initialises libsodium
 * before the first test, which the query for AES-256-GCM support depends on. Tests that loop over
 * the runnable ciphers leave AES-256-GCM out where the processor lacks it, so they pass on such
 * machines too. The size and tampering checks rest on one layout: the ciphertext, as long as the
 * plaintext, followed by a 16-byte tag.
 */
#include "Support/Thrown.h"
#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QtConcurrent/QtConcurrentRun>

#include <sodium.h>

#include <functional>
#include <vector>

namespace AuthenticatedEncryptionTestLocal {

namespace {

using TestSupport::thrownMessage;

using Cipher = AuthenticatedEncryption::Cipher;

// Gives bytes that count up from start, so inputs are repeatable and neighbouring bytes differ.
// The conversion to char wraps at 256: pattern(300, 1) runs 1 to 255, then 0, and ends with 44.
QByteArray pattern(int size, int start)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(start + i);
    return bytes;
}

// The sizes are written out here instead of being asked of the class, so that comparing them with
// nonceSize() is a real check.
int nonceSizeOf(Cipher cipher)
{
    switch (cipher) {
    case AuthenticatedEncryption::Keccak:
        return 16;
    case AuthenticatedEncryption::XChachaPoly:
        return 24;
    case AuthenticatedEncryption::AesGcm:
        return 12;
    }
    // Reached only for a value that is none of the enumerators. Without a default label the
    // compiler can warn when a new cipher has no case above.
    return -1;
}

// The ciphers this machine can run: AES-256-GCM only with processor support.
std::vector<Cipher> runnableCiphers()
{
    std::vector<Cipher> ciphers{AuthenticatedEncryption::Keccak, AuthenticatedEncryption::XChachaPoly};
    // The answer is valid only after sodium_init(), so call this function from inside a test, not
    // from a static initialiser or a parameter list built before the fixture runs.
    if (crypto_aead_aes256gcm_is_available())
        ciphers.push_back(AuthenticatedEncryption::AesGcm);
    return ciphers;
}

class AuthenticatedEncryptionTest : public ::testing::Test {
protected:
    // sodium_init() gives 0 on the first success, 1 when the library was already initialised and
    // -1 on failure, so a repeated call in the same process passes.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(AuthenticatedEncryptionTest, UnknownCipherIsRefused)
{
    // The cast makes a value outside the named ciphers, as a number read from elsewhere could be.
    const auto three = Cipher(3);
    EXPECT_FALSE(AuthenticatedEncryption::supportedCipher(three));
    EXPECT_EQ(thrownMessage([&] { AuthenticatedEncryption::keySizeFor(three); }), "Unknown cipher");
    // The key has the right length of 32 bytes, so only the cipher can be the reason for the
    // refusal.
    EXPECT_EQ(thrownMessage([&] { AuthenticatedEncryption(QByteArray(32, 'k'), three); }), "Unknown cipher");
    EXPECT_EQ(thrownMessage([&] { AuthenticatedEncryption::randomKey(three); }), "Unknown cipher");
    EXPECT_TRUE(AuthenticatedEncryption::supportedCipher(AuthenticatedEncryption::Keccak));
    EXPECT_TRUE(AuthenticatedEncryption::supportedCipher(AuthenticatedEncryption::XChachaPoly));
}

TEST_F(AuthenticatedEncryptionTest, AesGcmIsSupportedOnlyWithProcessorSupport)
{
    EXPECT_EQ(AuthenticatedEncryption::supportedCipher(AuthenticatedEncryption::AesGcm),
              crypto_aead_aes256gcm_is_available() == 1);
    // The refusal can be provoked only on a processor without support; elsewhere the comparison
    // above is the whole test.
    if (!crypto_aead_aes256gcm_is_available()) {
        EXPECT_EQ(thrownMessage([] { AuthenticatedEncryption(QByteArray(32, 'k'), AuthenticatedEncryption::AesGcm); }),
                  "AES-256-GCM is not available on this processor");
    }
}

// AES-256-GCM is included even where the processor lacks it. There a 32-byte key is refused for
// the missing support, but a 31-byte key must still be refused for its size, so the constructor
// has to check the size before the support.
TEST_F(AuthenticatedEncryptionTest, KeyOfWrongSizeIsRefusedForEveryCipher)
{
    for (Cipher cipher : {AuthenticatedEncryption::Keccak, AuthenticatedEncryption::XChachaPoly,
                          AuthenticatedEncryption::AesGcm}) {
        EXPECT_EQ(AuthenticatedEncryption::keySizeFor(cipher), 32);
        for (int size : {0, 31, 33}) {
            SCOPED_TRACE(QStringLiteral("cipher %1, key size %2").arg(quint64(cipher)).arg(size).toStdString());
            EXPECT_EQ(thrownMessage([&] { AuthenticatedEncryption(QByteArray(size, 'k'), cipher); }),
                      "Key is of incorrect size");
            // The same sizes again, with the key held in a ByteArray.
            EXPECT_EQ(thrownMessage([&] { AuthenticatedEncryption(ByteArray(unsigned(size)), cipher); }),
                      "Key is of incorrect size");
        }
    }
}

TEST_F(AuthenticatedEncryptionTest, NonceOfWrongSizeIsRefused)
{
    for (Cipher cipher : runnableCiphers()) {
        const AuthenticatedEncryption aead = AuthenticatedEncryption::randomKey(cipher);
        EXPECT_EQ(aead.nonceSize(), nonceSizeOf(cipher));
        EXPECT_EQ(aead.tagSize(), 16);
        // Sealed with a correct nonce, so that in the decryptions below the nonce size is the only
        // thing wrong.
        const QByteArray sealed = aead.encrypt(QByteArray(nonceSizeOf(cipher), 'n'), "some bytes", QByteArray());
        // Empty, one byte short and one byte long: for AES-256-GCM that is 0, 11 and 13.
        for (int size : {0, nonceSizeOf(cipher) - 1, nonceSizeOf(cipher) + 1}) {
            SCOPED_TRACE(QStringLiteral("cipher %1, nonce size %2").arg(quint64(cipher)).arg(size).toStdString());
            EXPECT_EQ(thrownMessage([&] { aead.encrypt(QByteArray(size, 'n'), "some bytes", QByteArray()); }),
                      "Nonce has incorrect size");
            EXPECT_EQ(thrownMessage([&] { aead.decrypt(QByteArray(size, 'n'), sealed, QByteArray()); }),
                      "Nonce has incorrect size");
        }
    }
    // The nonce of the one cipher is wrong for the others.
    EXPECT_EQ(thrownMessage([] {
                  AuthenticatedEncryption::randomKey(AuthenticatedEncryption::XChachaPoly)
                      .encrypt(QByteArray(16, 'n'), "x", QByteArray());
              }),
              "Nonce has incorrect size");
    EXPECT_EQ(thrownMessage([] {
                  AuthenticatedEncryption::randomKey(AuthenticatedEncryption::Keccak)
                      .encrypt(QByteArray(24, 'n'), "x", QByteArray());
              }),
              "Nonce has incorrect size");
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST_F(AuthenticatedEncryptionTest, XChachaPolyMatchesTheDraftTestVector)
{
    const QByteArray key = pattern(32, 0x80);
    const QByteArray nonce = pattern(24, 0x40);
    const QByteArray associatedData = QByteArray::fromHex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray plaintext("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                               "the future, sunscreen would be it.");
    // The first four rows are the 114 bytes of ciphertext (32 + 32 + 32 + 18); the last row is the
    // 16-byte tag.
    const QByteArray expected = QByteArray::fromHex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
        "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
        "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
        "21f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");

    const AuthenticatedEncryption aead(key, AuthenticatedEncryption::XChachaPoly);
    // Compared as hex so that a failure prints readable text instead of raw bytes.
    EXPECT_EQ(aead.encrypt(nonce, plaintext, associatedData).toHex(), expected.toHex());
    EXPECT_EQ(aead.decrypt(nonce, expected, associatedData), plaintext);
}

TEST_F(AuthenticatedEncryptionTest, OutputEqualsLibsodiumAndSymmetricKey)
{
    const QByteArray key = pattern(32, 7);
    const QByteArray plaintext = pattern(300, 1);
    const QByteArray associatedData("header");

    // Room for 300 bytes of ciphertext and the 16-byte tag that libsodium appends. AES-256-GCM has
    // the same tag size, so its call further down overwrites the whole buffer and no bytes of the
    // first result remain.
    QByteArray expected(plaintext.size() + 16, '\0');
    const QByteArray xnonce = pattern(24, 9);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(expected.data()), nullptr,
        reinterpret_cast<const unsigned char*>(plaintext.constData()), quint64(plaintext.size()),
        reinterpret_cast<const unsigned char*>(associatedData.constData()), quint64(associatedData.size()), nullptr,
        reinterpret_cast<const unsigned char*>(xnonce.constData()),
        reinterpret_cast<const unsigned char*>(key.constData()));
    EXPECT_EQ(AuthenticatedEncryption(key, AuthenticatedEncryption::XChachaPoly)
                  .encrypt(xnonce, plaintext, associatedData)
                  .toHex(),
              expected.toHex());

    if (crypto_aead_aes256gcm_is_available()) {
        const QByteArray gnonce = pattern(12, 9);
        crypto_aead_aes256gcm_encrypt(
            reinterpret_cast<unsigned char*>(expected.data()), nullptr,
            reinterpret_cast<const unsigned char*>(plaintext.constData()), quint64(plaintext.size()),
            reinterpret_cast<const unsigned char*>(associatedData.constData()), quint64(associatedData.size()),
            nullptr, reinterpret_cast<const unsigned char*>(gnonce.constData()),
            reinterpret_cast<const unsigned char*>(key.constData()));
        EXPECT_EQ(AuthenticatedEncryption(key, AuthenticatedEncryption::AesGcm)
                      .encrypt(gnonce, plaintext, associatedData)
                      .toHex(),
                  expected.toHex());
    }

    // The Keccak cipher is the duplex with a 16-byte tag; without associated
    // data it equals the key's own three-argument form.
    const QByteArray knonce = pattern(16, 9);
    EXPECT_EQ(AuthenticatedEncryption(key, AuthenticatedEncryption::Keccak)
                  .encrypt(knonce, plaintext, QByteArray())
                  .toHex(),
              SymmetricKey(key).encrypt(knonce, plaintext, 16).toHex());
}

TEST_F(AuthenticatedEncryptionTest, EveryAlteredBitFailsAuthentication)
{
    for (Cipher cipher : runnableCiphers()) {
        SCOPED_TRACE(QStringLiteral("cipher %1").arg(quint64(cipher)).toStdString());
        const AuthenticatedEncryption aead = AuthenticatedEncryption::randomKey(cipher);
        const QByteArray nonce = pattern(nonceSizeOf(cipher), 3);
        const QByteArray plaintext = pattern(20, 100);
        const QByteArray associatedData("ad");
        const QByteArray sealed = aead.encrypt(nonce, plaintext, associatedData);
        ASSERT_EQ(sealed.size(), plaintext.size() + 16);
        EXPECT_EQ(aead.decrypt(nonce, sealed, associatedData), plaintext);

        // The sealed message is 36 bytes, or 288 bits, of which a step of 5 tries 58. The step is
        // smaller than 8, so no byte is skipped, and it shares no factor with 8, so each of the
        // eight bit positions gets its turn. Bit 35, for example, is byte 4 with mask 1 << 3.
        for (int bit = 0; bit < sealed.size() * 8; bit += 5) { // ciphertext and tag
            QByteArray altered = sealed;
            altered[bit / 8] = char(altered[bit / 8] ^ (1 << (bit % 8)));
            EXPECT_EQ(thrownMessage([&] { aead.decrypt(nonce, altered, associatedData); }), "Couldn't decrypt data");
        }
        QByteArray otherNonce = nonce;
        otherNonce[0] = char(otherNonce[0] ^ 1);
        EXPECT_EQ(thrownMessage([&] { aead.decrypt(otherNonce, sealed, associatedData); }), "Couldn't decrypt data");
        // The associated data differs from "ad" in a single bit, the one between upper and lower
        // case.
        EXPECT_EQ(thrownMessage([&] { aead.decrypt(nonce, sealed, "aD"); }), "Couldn't decrypt data");

        // A failed buffer decryption leaves no plaintext behind.
        QByteArray out(plaintext.size(), 'x');
        QByteArray altered = sealed;
        // Flips the top bit of the last tag byte, so the ciphertext itself is intact and only the
        // tag check can fail.
        altered[sealed.size() - 1] = char(altered[sealed.size() - 1] ^ 0x80);
        EXPECT_EQ(thrownMessage([&] {
                      aead.decrypt(out.data(), nonce, std::string_view(altered.constData(), size_t(altered.size())),
                                   "ad");
                  }),
                  "Couldn't decrypt data");
        // The buffer was filled with 'x' beforehand, so zeros prove that the failed call wiped it;
        // a buffer left untouched would fail here.
        EXPECT_EQ(out, QByteArray(plaintext.size(), '\0'));

        // One byte less than a tag: this must be reported as a length error, not as failed
        // authentication.
        EXPECT_EQ(thrownMessage([&] { aead.decrypt(nonce, sealed.left(15), associatedData); }),
                  "Ciphertext shorter than tagsize");
        // A default string_view has a null pointer as well as length 0, so the null check must win
        // over any complaint about the length.
        EXPECT_EQ(thrownMessage([&] { aead.decrypt(out.data(), nonce, std::string_view(), "ad"); }),
                  "Can't decrypt nullpointer");
        EXPECT_EQ(thrownMessage([&] { aead.encrypt(out.data(), nonce, std::string_view(), "ad"); }),
                  "Can't encrypt nullpointer");
    }
}

// The Keccak cipher refuses an empty message in both directions, while the others turn it into 16
// bytes of tag that decrypt to nothing again.
TEST_F(AuthenticatedEncryptionTest, EmptyPlaintextIsTheTagAloneExceptForKeccak)
{
    for (Cipher cipher : runnableCiphers()) {
        SCOPED_TRACE(QStringLiteral("cipher %1").arg(quint64(cipher)).toStdString());
        const AuthenticatedEncryption aead = AuthenticatedEncryption::randomKey(cipher);
        const QByteArray nonce(nonceSizeOf(cipher), 'n');
        if (cipher == AuthenticatedEncryption::Keccak) {
            EXPECT_EQ(thrownMessage([&] { aead.encrypt(nonce, QByteArray(""), QByteArray()); }),
                      "SymmetricKey can not encrypt empty message");
            // Sixteen bytes would be a tag with no ciphertext. The size alone rules it out, so the
            // made-up tag does not matter.
            EXPECT_EQ(thrownMessage([&] { aead.decrypt(nonce, QByteArray(16, 't'), QByteArray()); }),
                      "SymmetricKey can not decrypt too small ciphertext");
            continue;
        }
        const QByteArray sealed = aead.encrypt(nonce, QByteArray(""), "ad");
        EXPECT_EQ(sealed.size(), 16);
        const QByteArray opened = aead.decrypt(nonce, sealed, "ad");
        EXPECT_TRUE(opened.isEmpty());
    }
}

TEST_F(AuthenticatedEncryptionTest, OneObjectServesSeveralThreads)
{
    for (Cipher cipher : runnableCiphers()) {
        const AuthenticatedEncryption aead = AuthenticatedEncryption::randomKey(cipher);
        std::vector<QFuture<bool>> tasks;
        for (int thread = 0; thread < 4; ++thread) {
            // The captures are by value: each task works on its own copy of aead, and thread keeps
            // its number while the loop goes on. Tasks return a bool so that the expectations run
            // on the test's own thread.
            tasks.push_back(QtConcurrent::run([aead, cipher, thread] {
                for (int i = 0; i < 50; ++i) {
                    QByteArray nonce(nonceSizeOf(cipher), char(thread));
                    // Byte 0 holds the task number and byte 1 the round, so the 200 nonces used
                    // with one key are all different. Task 2 in round 7 starts with 2, 7, 2.
                    nonce[1] = char(i);
                    const QByteArray plaintext = pattern(64 + i, thread);
                    if (aead.decrypt(nonce, aead.encrypt(nonce, plaintext, "x"), "x") != plaintext)
                        return false;
                }
                return true;
            }));
        }
        // result() blocks until its task has finished, so the next cipher starts only when these
        // tasks are done.
        for (QFuture<bool>& task : tasks)
            EXPECT_TRUE(task.result());
    }
}

} // namespace

} // namespace AuthenticatedEncryptionTestLocal
