// Sealed single messages: the packet layout per cipher, the size limits, and
// that a packet opens only unchanged and only under the same key.
#include "Support/Thrown.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Networking/Datagram/Decoder.h"
#include "Wemba/Networking/Datagram/Encoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace DatagramTestLocal {

using Cipher = AuthenticatedEncryption::Cipher;
using TestSupport::thrownMessage;

namespace {

// Equal seeds give equal sponges, so two calls can stand for the two ends of a connection, and a
// different seed stands for a foreign key.
Sponge sponge(char seed)
{
    Sponge made(QByteArray(Sponge::seedBytes, seed), false);
    made.absorb(QByteArrayLiteral("direction"));
    return made;
}

// Leaves out ciphers that are not supported where the test runs, so the loops over the result
// cover what is available.
std::vector<Cipher> ciphers()
{
    std::vector<Cipher> all;
    for (Cipher cipher : {Cipher::Keccak, Cipher::XChachaPoly, Cipher::AesGcm})
        if (AuthenticatedEncryption::supportedCipher(cipher))
            all.push_back(cipher);
    return all;
}

// With a one-byte payload and a 16-byte tag, the packet sizes are 24 + 1 + 16 = 41, 12 + 1 + 16 =
// 29 and 16 + 1 + 16 = 33.
TEST(Datagram, packetIsNoncePayloadAndTag)
{
    struct Case {
        Cipher cipher;
        int nonce;
        int packet;
    };
    for (const Case& c : {Case{Cipher::XChachaPoly, 24, 41}, Case{Cipher::AesGcm, 12, 29},
                          Case{Cipher::Keccak, 16, 33}}) {
        if (!AuthenticatedEncryption::supportedCipher(c.cipher))
            continue;
        const Datagram::Encoder encoder(sponge('\x01'), c.cipher);
        const QByteArray first = encoder.encode("x");
        // The same payload again, so a repeated nonce would show.
        const QByteArray second = encoder.encode("x");
        ASSERT_EQ(first.size(), c.packet) << c.cipher;
        EXPECT_NE(first.left(c.nonce), second.left(c.nonce)) << "fresh nonce per packet, cipher " << c.cipher;
        // Nothing but the key and the leading nonce: the body is the cipher's
        // own output for that nonce and no associated data.
        const AuthenticatedEncryption same(sponge('\x01').squeeze(32), c.cipher);
        // Encrypting again with the packet's own nonce must give the same ciphertext and tag. Hex
        // keeps a mismatch readable.
        EXPECT_EQ(first.mid(c.nonce).toHex(), same.encrypt(first.left(c.nonce), "x", {}).toHex()) << c.cipher;
    }
}

TEST(Datagram, roundTripsUnderEveryCipher)
{
    for (Cipher cipher : ciphers()) {
        // One sponge serves both ends, which works only if neither constructor changes the
        // caller's copy.
        Sponge shared = sponge('\x02');
        const Datagram::Encoder encoder(shared, cipher);
        const Datagram::Decoder decoder(shared, cipher);
        // Ranges from a single byte to a size that no longer fits in 16 bits.
        for (int size : {1, 2, 1000, 70000}) {
            const QByteArray payload = EntropyPool::randomBytes(unsigned(size));
            EXPECT_EQ(decoder.decode(encoder.encode(payload)), payload) << cipher << " " << size;
        }
        // The caller's sponge did not advance: a second pair from it matches.
        EXPECT_EQ(Datagram::Decoder(shared, cipher).decode(encoder.encode("again")), QByteArray("again"));
    }
}

// The largest payload is 0x1000000 bytes, 16 MiB. One byte more is refused, and so is an empty
// payload, with the same message.
TEST(Datagram, payloadSizeLimits)
{
    const Datagram::Encoder encoder(sponge('\x03'), Cipher::XChachaPoly);
    const Datagram::Decoder decoder(sponge('\x03'), Cipher::XChachaPoly);
    const QString oversized = QStringLiteral("Can't encode oversized packet");
    EXPECT_EQ(thrownMessage([&] { encoder.encode({}); }), oversized);
    EXPECT_EQ(thrownMessage([&] { encoder.encode(QByteArray(0x1000001, 'a')); }), oversized);
    const QByteArray largest(0x1000000, 'b');
    const QByteArray packet = encoder.encode(largest);
    // Nonce, payload and tag: 24 + 16777216 + 16 = 16777256 bytes.
    EXPECT_EQ(packet.size(), 24 + 0x1000000 + 16);
    EXPECT_EQ(decoder.decode(packet), largest);
}

TEST(Datagram, shortPackets)
{
    const Datagram::Decoder decoder(sponge('\x04'), Cipher::XChachaPoly);
    // The smallest packet is a 24-byte nonce and a 16-byte tag, 40 bytes together, so 39 is one
    // too few.
    EXPECT_EQ(thrownMessage([&] { decoder.decode(QByteArray(39, '\0')); }), QStringLiteral("Undersized datagram"));
    EXPECT_EQ(thrownMessage([&] { decoder.decode({}); }), QStringLiteral("Undersized datagram"));
    // Nonce and tag alone: an empty payload, when the tag is right.
    const QByteArray nonce(24, '\x07');
    // The encoder refuses empty payloads, so this packet is put together by hand with the key the
    // decoder derives from an equal sponge.
    const AuthenticatedEncryption same(sponge('\x04').squeeze(32), Cipher::XChachaPoly);
    const QByteArray empty = decoder.decode(nonce + same.encrypt(nonce, QByteArray(""), {}));
    EXPECT_TRUE(empty.isEmpty());
    // Forty bytes pass the size check, so the failure now comes from the tag and has another
    // message.
    EXPECT_EQ(thrownMessage([&] { decoder.decode(QByteArray(40, '\0')); }), QStringLiteral("Couldn't decrypt data"));
}

TEST(Datagram, anyFlippedBitOrOtherKeyFails)
{
    // The 14-byte payload makes a 54-byte packet under XChachaPoly, which is 432 damaged variants
    // to try.
    for (Cipher cipher : ciphers()) {
        const Datagram::Encoder encoder(sponge('\x05'), cipher);
        const Datagram::Decoder decoder(sponge('\x05'), cipher);
        const QByteArray packet = encoder.encode("sealed payload");
        // Every bit of nonce, ciphertext and tag.
        for (int bit = 0; bit < packet.size() * 8; ++bit) {
            QByteArray damaged = packet;
            // The bit number splits into byte and position: bit 13 is in byte 1, flipped with the
            // mask 1 << 5.
            damaged[bit / 8] = char(damaged[bit / 8] ^ (1 << (bit % 8)));
            ASSERT_EQ(thrownMessage([&] { decoder.decode(damaged); }), QStringLiteral("Couldn't decrypt data"))
                << cipher << " bit " << bit;
        }
        // An intact packet must fail as well when the key comes from another seed.
        const Datagram::Decoder other(sponge('\x06'), cipher);
        EXPECT_EQ(thrownMessage([&] { other.decode(packet); }), QStringLiteral("Couldn't decrypt data")) << cipher;
        // One byte short is still above the minimum size, so this is a decryption failure and not
        // an undersized datagram.
        EXPECT_EQ(thrownMessage([&] { other.decode(packet.left(packet.size() - 1)); }),
                  QStringLiteral("Couldn't decrypt data"))
            << cipher;
    }
}

} // namespace

} // namespace DatagramTestLocal
