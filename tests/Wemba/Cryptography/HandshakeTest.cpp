/*
 * Checks the handshake in which an Initiator sends one request, a Receiver answers with one
 * response, and both end with the same identifier, cipher and pair of sponges. Each side absorbs
 * the same shared secrets into a transcript, and the transcript keys the next part of the
 * messages. Some tests let both real sides talk; others use messages built here from the layout,
 * to offer headers, versions and lengths that the real sides would not send. Decoding takes a
 * finished message off the front of the buffer and leaves an unfinished one there. The last test
 * runs it all over a loopback connection and seals frames with keys squeezed from the sponges.
 */
#include "Wemba/Cryptography/Constants.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sodium.h>

#include <functional>
#include <memory>

namespace HandshakeTestLocal {

namespace {

using Cipher = AuthenticatedEncryption::Cipher;

// Turns an exception into text that can be compared. Incomplete is caught first and gets a prefix,
// which separates a buffer that needs more bytes from a message that is refused. Other exception
// types pass through and fail the test.
QString thrownMessage(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Handshake::Incomplete& e) {
        return QStringLiteral("Incomplete: ") + e.message();
    } catch (const RuntimeException& e) {
        return e.message();
    }
    return QStringLiteral("<nothing thrown>");
}

// Takes an array of exactly four chars and copies all four, zeros included. A literal of three
// letters would bring its terminator along.
QByteArray label(const char (&bytes)[4])
{
    return QByteArray(bytes, 4);
}

// High byte first: 300 becomes 01 2c. The value has to fit into 16 bits, as higher bits are
// dropped.
QByteArray bigEndian16(int value)
{
    QByteArray bytes(2, '\0');
    bytes[0] = char(value >> 8);
    bytes[1] = char(value);
    return bytes;
}

void absorbBytes(Sponge& sponge, const ByteArray& bytes)
{
    sponge.absorb(bytes.uchar(), unsigned(bytes.size()));
}

// The sponge is taken by value, so squeezing advances a copy. Repeated calls on one sponge start
// from the same point, and the comparisons and Channel depend on that.
QByteArray squeezed(Sponge sponge, int size)
{
    QByteArray bytes(size, '\0');
    sponge.squeeze(reinterpret_cast<unsigned char*>(bytes.data()), unsigned(size));
    return bytes;
}

QByteArray encoded(const PublicKey& key)
{
    return key.encode();
}

// A fixed identifier of 8 bytes, so that tests can look for it in both results.
const QByteArray someId = QByteArray::fromHex("0102030405060708");

// A request built here from the message layout, independently of the
// initiator, so that tests can offer any headers.
QByteArray craftRequest(const PrivateKey& staticKey, const PrivateKey& ephemeralKey, const PublicKey& receiverKey,
                        const QByteArray& payload)
{
    Sponge transcript(QByteArray(), true);
    // The first secret needs only the ephemeral key, which travels in clear. The receiver can
    // compute it before it knows who is calling.
    absorbBytes(transcript, ephemeralKey.sharedSecret(receiverKey));
    // The static key is encrypted with a tag size of 0 and stays at 32 bytes. A change to it is
    // noticed only as an invalid key or when the payload tag fails.
    const QByteArray encryptedStatic =
        SymmetricKey(transcript).encrypt(SymmetricKey::noNonce, encoded(staticKey.publicKey()), 0);
    // The second secret needs the static key just decrypted, so the receiver has to work in this
    // order. It ties the payload to the owner of that key.
    absorbBytes(transcript, staticKey.sharedSecret(receiverKey));
    // 32 bytes of ephemeral key, 32 of encrypted static key, 2 of length, the payload and a
    // 16-byte tag: 82 bytes with an empty payload.
    return encoded(ephemeralKey.publicKey()) + encryptedStatic
           + SymmetricKey(transcript).encrypt(label(Cryptography::Constants::handshakeRequestLabel),
                                              bigEndian16(payload.size()) + payload, 16);
}

// A response built from the layout, for the initiator's side.
QByteArray craftResponse(const PrivateKey& staticKey, const PublicKey& initiatorStatic,
                         const PublicKey& initiatorEphemeral, const QByteArray& payload)
{
    Sponge transcript(QByteArray(), true);
    // Computed from the receiver's private key and the initiator's public keys. These are the same
    // two secrets, in the same order, as in the request.
    absorbBytes(transcript, staticKey.sharedSecret(initiatorEphemeral));
    absorbBytes(transcript, staticKey.sharedSecret(initiatorStatic));
    // The ephemeral key is drawn here and its private part dropped. That suffices to test headers,
    // but the third secret can not be computed on the sending side.
    return SymmetricKey(transcript).encrypt(label(Cryptography::Constants::handshakeResponseLabel),
                                            encoded(PrivateKey::random().publicKey()) + bigEndian16(payload.size())
                                                + payload,
                                            16);
}

// One version byte of 0, the identifier, then the headers; these start at offset 9.
QByteArray payloadWith(const QByteArray& headers)
{
    return QByteArray(1, '\0') + someId + headers;
}

class HandshakeTest : public ::testing::Test {
protected:
    // sodium_init() returns 1 when the library is already initialised and a negative value on
    // failure, so 0 or more is accepted. It runs before the first fixture draws its random keys.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    // Uses the fixture's ephemeral key instead of a hidden one, so tests can compute the secrets
    // themselves and build a second initiator that opens the same response.
    Handshake::Initiator initiator() const { return Handshake::Initiator(_initiatorKey, _receiverKey.publicKey(), _ephemeral); }

    PrivateKey _initiatorKey = PrivateKey::random();
    PrivateKey _receiverKey = PrivateKey::random();
    PrivateKey _ephemeral = PrivateKey::random();
    // Has to follow _receiverKey, from which it is initialised.
    Handshake::Receiver _receiver{_receiverKey};
};

TEST_F(HandshakeTest, HeadersAreEncodedAsListsOfTuples)
{
    using Headers = List<Handshake::Header>;
    const QByteArray offer = Handshake::encodeHeaders(Headers{Handshake::Header{0, false, QByteArray::fromHex("0101")}});
    // One header, then its type 00, the mandatory flag 00, the length 02 and the value 0101.
    EXPECT_EQ(offer.toHex(), "010000020101");
    EXPECT_EQ(Handshake::encodeHeaders(Headers{Handshake::Header{0, true, QByteArray::fromHex("01")}}).toHex(),
              "0100010101");
    EXPECT_EQ(Handshake::encodeHeaders(Headers()).toHex(), "00");

    // Two headers are announced and read; the ffee after them is left alone.
    const Headers decoded = Handshake::decodeHeaders(QByteArray::fromHex("020000020101050103aabbccffee"));
    ASSERT_EQ(decoded.size(), 2);
    EXPECT_EQ(decoded[0], (Handshake::Header{0, false, QByteArray::fromHex("0101")}));
    EXPECT_EQ(decoded[1], (Handshake::Header{5, true, QByteArray::fromHex("aabbcc")}));
    EXPECT_TRUE(Handshake::decodeHeaders(QByteArray()).isEmpty());
    EXPECT_TRUE(Handshake::decodeHeaders(QByteArray::fromHex("00")).isEmpty());

    // A list that ends early or a value longer than the bytes is refused.
    EXPECT_NE(thrownMessage([] { Handshake::decodeHeaders(QByteArray::fromHex("02000002010100")); }),
              "<nothing thrown>");
    // The length says 5, but only two bytes of value follow.
    EXPECT_NE(thrownMessage([] { Handshake::decodeHeaders(QByteArray::fromHex("010000050101")); }),
              "<nothing thrown>");
}

TEST_F(HandshakeTest, FullHandshakeAgreesOnKeysTranscriptsAndCipher)
{
    const Handshake::Initiator side = initiator();
    QByteArray request = side.encodeRequest();
    // 82 fixed bytes, 9 for version and identifier and 6 for the header that offers cipher 1.
    EXPECT_EQ(request.size(), 97);

    const Handshake::Result received = _receiver.decodeRequest(request);
    // The decoded message is removed from the caller's buffer.
    EXPECT_TRUE(request.isEmpty());
    // 32 bytes of ephemeral key, 2 of length, 9 for version and identifier, 5 for the header with
    // the chosen cipher and 16 of tag.
    EXPECT_EQ(received.response.size(), 64);
    ASSERT_TRUE(received.cipher.has_value());
    EXPECT_EQ(*received.cipher, AuthenticatedEncryption::XChachaPoly);
    EXPECT_EQ(received.remoteKey, _initiatorKey.publicKey());

    QByteArray response = received.response;
    const Handshake::Result initiated = side.decodeResponse(response);
    EXPECT_TRUE(response.isEmpty());
    EXPECT_TRUE(initiated.response.isNull());
    ASSERT_TRUE(initiated.cipher.has_value());
    EXPECT_EQ(*initiated.cipher, AuthenticatedEncryption::XChachaPoly);
    EXPECT_EQ(initiated.remoteKey, _receiverKey.publicKey());

    EXPECT_EQ(initiated.handshakeId.size(), 8);
    EXPECT_EQ(initiated.handshakeId, received.handshakeId);

    // The directions cross: what one side sends with is what the other receives with.
    EXPECT_EQ(squeezed(initiated.sendSponge, 64), squeezed(received.receiveSponge, 64));
    EXPECT_EQ(squeezed(initiated.receiveSponge, 64), squeezed(received.sendSponge, 64));
    // The two directions must not share a stream, or frames sent both ways would be sealed under
    // the same key and nonces.
    EXPECT_NE(squeezed(initiated.sendSponge, 64), squeezed(initiated.receiveSponge, 64));

    // Each request draws a new identifier, and each response a new ephemeral key.
    QByteArray again = side.encodeRequest();
    const Handshake::Result second = _receiver.decodeRequest(again);
    EXPECT_NE(second.handshakeId, received.handshakeId);
    EXPECT_NE(squeezed(second.sendSponge, 32), squeezed(received.sendSponge, 32));
}

// The four sponges of the results, computed here step by step from the
// transcripts' definition: the third transcript (empty seed, then the three
// shared secrets) forked with each side's ephemeral key. The receiver's
// ephemeral key is read from the response under the second transcript. An
// initiator whose first responses fail (a damaged tag, a cut buffer) still
// reaches the same sponges with the intact response.
TEST_F(HandshakeTest, ResultSpongesAreTheThirdTranscriptForkedWithEachEphemeralKey)
{
    const Handshake::Initiator side = initiator();
    QByteArray request = side.encodeRequest();
    const Handshake::Result received = _receiver.decodeRequest(request);

    QByteArray damaged = received.response;
    // The last byte belongs to the tag.
    damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 1);
    EXPECT_EQ(thrownMessage([&] { side.decodeResponse(damaged); }), "Decryption failed to pass tag");
    QByteArray cut = received.response.left(60);
    EXPECT_EQ(thrownMessage([&] { side.decodeResponse(cut); }), "Incomplete: Incomplete payload");
    QByteArray response = received.response;
    const Handshake::Result initiated = side.decodeResponse(response);

    Sponge transcript(QByteArray(), true);
    // Computed with the initiator's private keys; the receiver reaches the same secrets from its
    // own.
    absorbBytes(transcript, _ephemeral.sharedSecret(_receiverKey.publicKey()));
    absorbBytes(transcript, _initiatorKey.sharedSecret(_receiverKey.publicKey()));
    const QByteArray block = SymmetricKey(transcript).decrypt(label(Cryptography::Constants::handshakeResponseLabel),
                                                              received.response, 16);
    // The 64 bytes without their tag: the ephemeral key, the length and 14 bytes of payload.
    ASSERT_EQ(block.size(), 48);
    const PublicKey receiverEphemeral = PublicKey::from(block.left(32));
    // The third secret brings in the receiver's ephemeral key, which is readable only under the
    // first two. That is why the response has to be decrypted before this step.
    absorbBytes(transcript, _initiatorKey.sharedSecret(receiverEphemeral));
    // Each direction is forked with the ephemeral key of the side that sends in it. The transcript
    // itself is the same for both forks.
    const QByteArray fromInitiator = squeezed(Sponge(transcript, encoded(_ephemeral.publicKey())), 300);
    const QByteArray fromReceiver = squeezed(Sponge(transcript, encoded(receiverEphemeral)), 300);

    EXPECT_EQ(squeezed(initiated.sendSponge, 300), fromInitiator);
    EXPECT_EQ(squeezed(received.receiveSponge, 300), fromInitiator);
    EXPECT_EQ(squeezed(initiated.receiveSponge, 300), fromReceiver);
    EXPECT_EQ(squeezed(received.sendSponge, 300), fromReceiver);
}

TEST_F(HandshakeTest, ShortBuffersAreIncompleteAndKeptUnchanged)
{
    const Handshake::Initiator side = initiator();
    const QByteArray request = side.encodeRequest();
    // The sizes lie at the ends of the fields: 32 and 64 for the keys, and 81 and 82 around the
    // shortest possible request. At 82 the length is readable and asks for 15 bytes more; 96 is
    // one byte short.
    for (int size : {0, 1, 31, 32, 63, 64, 65, 81, 82, 90, 96}) {
        SCOPED_TRACE(size);
        QByteArray buffer = request.left(size);
        EXPECT_EQ(thrownMessage([&] { _receiver.decodeRequest(buffer); }), "Incomplete: Incomplete payload");
        // The buffer is left as it was, so a caller can append what arrives next and decode again
        // from the start.
        EXPECT_EQ(buffer, request.left(size));
    }

    // decodeRequest() empties its argument, so it works on a copy and request stays whole.
    QByteArray whole = request;
    const QByteArray response = _receiver.decodeRequest(whole).response;
    for (int size : {0, 33, 34, 49, 50, 63}) {
        SCOPED_TRACE(size);
        QByteArray buffer = response.left(size);
        EXPECT_EQ(thrownMessage([&] { side.decodeResponse(buffer); }), "Incomplete: Incomplete payload");
        EXPECT_EQ(buffer, response.left(size));
    }
    QByteArray buffer = response;
    EXPECT_NO_THROW(side.decodeResponse(buffer));
    EXPECT_TRUE(buffer.isEmpty());
}

TEST_F(HandshakeTest, BytesAfterTheMessageStayInTheBuffer)
{
    const Handshake::Initiator side = initiator();
    const QByteArray trailing("first frame");
    QByteArray buffer = side.encodeRequest() + trailing;
    const Handshake::Result received = _receiver.decodeRequest(buffer);
    // The length field ends the message, not the end of the buffer; the rest belongs to whoever
    // reads next.
    EXPECT_EQ(buffer, trailing);

    buffer = received.response + trailing;
    side.decodeResponse(buffer);
    EXPECT_EQ(buffer, trailing);
}

// One offer in hex with the choice expected from it. The response has 64 bytes with a 5-byte list
// naming the cipher, and 60 when no cipher is shared and the list is a single 00.
struct CipherOffer {
    const char* headers;
    std::optional<Cipher> chosen;
    int responseSize;
};

TEST_F(HandshakeTest, ReceiverChoosesTheFirstSupportedCipher)
{
    // AES-256-GCM depends on the processor, so the expected choice has to be found at run time.
    const bool aes = crypto_aead_aes256gcm_is_available();
    // The value of header 0 is a count and then cipher numbers in order of preference. 03 07 02 01
    // offers 7, 2 and 1: the unknown 7 is passed over, 2 wins where the processor supports it,
    // otherwise 1. The offer of 2^64 - 1 takes ten bytes and must not be cut down to a number that
    // exists.
    const std::vector<CipherOffer> offers{
        {"010000020101", AuthenticatedEncryption::XChachaPoly, 64},
        {"01000004030702" "01", aes ? AuthenticatedEncryption::AesGcm : AuthenticatedEncryption::XChachaPoly, 64},
        {"010000020107", std::nullopt, 60},
        {"0100000100", std::nullopt, 60},
        {"010000020100", AuthenticatedEncryption::Keccak, 64},
        {"0100000b01ffffffffffffffffff01", std::nullopt, 60}, // cipher 2^64 - 1
        {"00", std::nullopt, 60},
        {"", std::nullopt, 60},
        {"0201000100" "0000020101", AuthenticatedEncryption::XChachaPoly, 64}, // other extension ignored
    };
    for (const CipherOffer& offer : offers) {
        SCOPED_TRACE(offer.headers);
        const PrivateKey ephemeral = PrivateKey::random();
        QByteArray request =
            craftRequest(_initiatorKey, ephemeral, _receiverKey.publicKey(), payloadWith(QByteArray::fromHex(offer.headers)));
        const Handshake::Result received = _receiver.decodeRequest(request);
        EXPECT_EQ(received.cipher, offer.chosen);
        EXPECT_EQ(received.response.size(), offer.responseSize);
        EXPECT_EQ(received.handshakeId, someId);

        QByteArray response = received.response;
        // This initiator never encoded the request. It opens the response from its three keys
        // alone and takes the identifier from the response.
        const Handshake::Result initiated =
            Handshake::Initiator(_initiatorKey, _receiverKey.publicKey(), ephemeral).decodeResponse(response);
        EXPECT_EQ(initiated.cipher, offer.chosen);
        EXPECT_EQ(initiated.handshakeId, someId);
    }
}

TEST_F(HandshakeTest, UnknownMandatoryHeaderIsRefused)
{
    // Header 5 carries the mandatory flag 01 and stands before a good cipher offer, which does not
    // save the request.
    QByteArray mandatory = craftRequest(_initiatorKey, _ephemeral, _receiverKey.publicKey(),
                                        payloadWith(QByteArray::fromHex("0205010100" "0000020101")));
    EXPECT_EQ(thrownMessage([&] { _receiver.decodeRequest(mandatory); }), "Unknown mandatory header 5");

    // The same bytes but for the flag 00: now header 5 is skipped and the offer after it counts.
    QByteArray optional = craftRequest(_initiatorKey, _ephemeral, _receiverKey.publicKey(),
                                       payloadWith(QByteArray::fromHex("0205000100" "0000020101")));
    EXPECT_EQ(_receiver.decodeRequest(optional).cipher, AuthenticatedEncryption::XChachaPoly);

    // The type is stored in 7-bit groups, lowest first: ac 02 is 44 + 2 * 128 = 300.
    QByteArray response = craftResponse(_receiverKey, _initiatorKey.publicKey(), _ephemeral.publicKey(),
                                        payloadWith(QByteArray::fromHex("01ac02010100")));
    EXPECT_EQ(thrownMessage([&] { initiator().decodeResponse(response); }), "Unknown mandatory header 300");
}

TEST_F(HandshakeTest, ResponseChoosingAnUnsupportedCipherIsRefused)
{
    // In a response the value is one cipher number without a count, here 3.
    QByteArray three = craftResponse(_receiverKey, _initiatorKey.publicKey(), _ephemeral.publicKey(),
                                     payloadWith(QByteArray::fromHex("0100010103")));
    EXPECT_EQ(thrownMessage([&] { initiator().decodeResponse(three); }), "Invalid cipher selected");

    // A peer may pick AES-256-GCM only where this processor can run it.
    QByteArray aes = craftResponse(_receiverKey, _initiatorKey.publicKey(), _ephemeral.publicKey(),
                                   payloadWith(QByteArray::fromHex("0100010102")));
    if (crypto_aead_aes256gcm_is_available())
        EXPECT_EQ(initiator().decodeResponse(aes).cipher, AuthenticatedEncryption::AesGcm);
    else
        EXPECT_EQ(thrownMessage([&] { initiator().decodeResponse(aes); }), "Invalid cipher selected");

    // A later choice replaces an earlier one.
    QByteArray twice = craftResponse(_receiverKey, _initiatorKey.publicKey(), _ephemeral.publicKey(),
                                     payloadWith(QByteArray::fromHex("020001010100010100")));
    // Header 0 appears twice, with cipher 1 and then cipher 0.
    EXPECT_EQ(initiator().decodeResponse(twice).cipher, AuthenticatedEncryption::Keccak);

    // A single zero byte is a list without headers. A response without a cipher is valid and
    // leaves the choice empty.
    QByteArray none = craftResponse(_receiverKey, _initiatorKey.publicKey(), _ephemeral.publicKey(), payloadWith(QByteArray(1, '\0')));
    EXPECT_EQ(initiator().decodeResponse(none).cipher, std::nullopt);
}

TEST_F(HandshakeTest, UnknownProtocolVersionIsRefused)
{
    QByteArray payload = payloadWith(QByteArray::fromHex("00"));
    // Overwrites the version byte; the rest of the payload stays well formed.
    payload[0] = 1;
    QByteArray request = craftRequest(_initiatorKey, _ephemeral, _receiverKey.publicKey(), payload);
    EXPECT_EQ(thrownMessage([&] { _receiver.decodeRequest(request); }), "Unknown protocol version");
    QByteArray response = craftResponse(_receiverKey, _initiatorKey.publicKey(), _ephemeral.publicKey(), payload);
    EXPECT_EQ(thrownMessage([&] { initiator().decodeResponse(response); }), "Unknown protocol version");

    // A payload cut short still gets a response whose headers the initiator finds.
    QByteArray shortPayload = craftRequest(_initiatorKey, _ephemeral, _receiverKey.publicKey(), QByteArray());
    const Handshake::Result received = _receiver.decodeRequest(shortPayload);
    // The empty payload has no identifier, so eight zero bytes take its place and are sent back in
    // the response.
    EXPECT_EQ(received.handshakeId, QByteArray(8, '\0'));
    QByteArray answer = received.response;
    EXPECT_EQ(initiator().decodeResponse(answer).handshakeId, received.handshakeId);
}

TEST_F(HandshakeTest, AlteredBytesFailAuthentication)
{
    const QByteArray request = initiator().encodeRequest();
    for (int index = 0; index < request.size(); ++index) {
        SCOPED_TRACE(index);
        QByteArray altered = request;
        // Flips a single bit, in a fresh copy for each position.
        altered[index] = char(altered[index] ^ 0x04);
        const QString message = thrownMessage([&] { _receiver.decodeRequest(altered); });
        // Up to the length, a change alters the transcript under which the
        // length is read: the message may then look longer than it is.
        const bool tagOrLength = message == "Decryption failed to pass tag" || message == "Incomplete: Incomplete payload";
        // What can fail depends on the field. A changed key may be invalid, or it may be valid and
        // lead to other secrets and so to a wrong length or tag. From byte 66 on, keys and length
        // are intact, and only the tag can fail.
        if (index < 32)
            EXPECT_TRUE(tagOrLength || message.startsWith("Invalid public key request ")) << message.toStdString();
        else if (index < 64)
            EXPECT_TRUE(tagOrLength || message.startsWith("Invalid public key request static key "))
                << message.toStdString();
        else if (index < 66)
            EXPECT_TRUE(tagOrLength) << message.toStdString();
        else
            EXPECT_EQ(message, "Decryption failed to pass tag");
    }

    QByteArray whole = request;
    const QByteArray response = _receiver.decodeRequest(whole).response;
    // The positions cover the ephemeral key (0, 31), the length (32, 33), the payload (40, 47) and
    // the tag (48, 63).
    for (int index : {0, 31, 32, 33, 40, 47, 48, 63}) {
        QByteArray altered = response;
        altered[index] = char(altered[index] ^ 0x10);
        const QString message = thrownMessage([&] { initiator().decodeResponse(altered); });
        EXPECT_TRUE(message == "Decryption failed to pass tag" || message == "Incomplete: Incomplete payload")
            << index << " " << message.toStdString();
    }

    // A response made for another initiator does not open.
    QByteArray foreign = response + QByteArray(0x10000, 'x');
    // Under wrong keys the length can come out as any 16-bit value. The 65536 added bytes satisfy
    // even 65535, so the outcome is a failed tag and never an incomplete message.
    EXPECT_EQ(thrownMessage([&] {
                  Handshake::Initiator(PrivateKey::random(), _receiverKey.publicKey(), _ephemeral).decodeResponse(foreign);
              }),
              "Decryption failed to pass tag");
}

TEST_F(HandshakeTest, InvalidKeysAreNamedByRole)
{
    QByteArray request = initiator().encodeRequest();
    request.replace(0, 32, QByteArray(32, '\0'));
    // The refusal must name the ephemeral key, which is read first and needs no decryption.
    EXPECT_TRUE(thrownMessage([&] { _receiver.decodeRequest(request); })
                    .startsWith("Invalid public key request ephemeral key AAAAAAAA"));
}

// One direction of a connection: AEAD key and nonce base squeezed from the
// direction's transcript, a counter per frame.
class Channel {
public:
    // Both calls squeeze from the same starting point, so mid(32) skips the key bytes and leaves
    // the 24 bytes after them as nonce base.
    explicit Channel(const Sponge& transcript)
        : _aead(squeezed(transcript, 32), AuthenticatedEncryption::XChachaPoly), _nonce(squeezed(transcript, 56).mid(32))
    {
    }

    // Puts the sealed size, tag included, in two bytes before the frame, so a sealed frame must
    // stay below 65536 bytes. Each call uses up one nonce.
    QByteArray seal(const QByteArray& plaintext)
    {
        const QByteArray sealed = _aead.encrypt(nextNonce(), plaintext, QByteArray());
        return bigEndian16(sealed.size()) + sealed;
    }

    // Opens every complete frame at the front of the buffer.
    QList<QByteArray> open(QByteArray& buffer)
    {
        QList<QByteArray> frames;
        while (buffer.size() >= 2) {
            // Without the uchar casts a byte from 80 upwards would be negative and spoil the size.
            const int size = (int(uchar(buffer[0])) << 8) | int(uchar(buffer[1]));
            // A partial frame stays in the buffer for the next call. Leaving before nextNonce()
            // matters: a nonce spent here would put this side out of step with the sender.
            if (buffer.size() < 2 + size)
                break;
            frames.append(_aead.decrypt(nextNonce(), buffer.mid(2, size), QByteArray()));
            buffer.remove(0, 2 + size);
        }
        return frames;
    }

private:
    // Xors the counter, big-endian, into the last 8 of 24 bytes. Frame 0 uses the base unchanged,
    // and frame 1 differs from it only in byte 23.
    QByteArray nextNonce()
    {
        QByteArray nonce = _nonce;
        for (int byte = 0; byte < 8; ++byte)
            nonce[23 - byte] = char(nonce[23 - byte] ^ char((_counter >> (8 * byte)) & 0xff));
        ++_counter;
        return nonce;
    }

    AuthenticatedEncryption _aead;
    QByteArray _nonce;
    // Not sent along: both ends count from 0, so frames must be opened in the order in which they
    // were sealed.
    quint64 _counter = 0;
};

// The state of one side of the connection. The buffer first collects the handshake message and
// then frames; result, sender and receiver stay empty until the handshake is done.
struct Endpoint {
    QByteArray buffer;
    std::optional<Handshake::Result> result;
    std::unique_ptr<Channel> sender;
    std::unique_ptr<Channel> receiver;
    QList<QByteArray> frames;

    // Gives each direction its own Channel, so each has its own key and its own counter.
    void connect(const Handshake::Result& done)
    {
        result = done;
        sender = std::make_unique<Channel>(done.sendSponge);
        receiver = std::make_unique<Channel>(done.receiveSponge);
    }
};

TEST_F(HandshakeTest, EndpointsExchangeSealedFramesOverLoopback)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;
    Endpoint connecting;
    Endpoint accepting;
    const Handshake::Initiator side = initiator();
    QEventLoop loop;
    const auto finishWhenDone = [&] {
        // Either side may be the last to get its frames, so both handlers call this and the loop
        // ends only when both have two.
        if (connecting.frames.size() == 2 && accepting.frames.size() == 2)
            loop.quit();
    };

    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        accepted = server.nextPendingConnection();
        QObject::connect(accepted, &QTcpSocket::readyRead, [&] {
            // TCP keeps no message boundaries: one read may bring part of a message or several at
            // once, so bytes are collected first.
            accepting.buffer += accepted->readAll();
            if (!accepting.result) {
                // Below the shortest request there is nothing to try yet.
                if (accepting.buffer.size() < 82)
                    return;
                try {
                    accepting.connect(_receiver.decodeRequest(accepting.buffer));
                } catch (const Handshake::Incomplete&) {
                    // The buffer is unchanged, so the next readyRead decodes again with more
                    // bytes.
                    return;
                }
                // Frames are sealed in order: each takes the next nonce.
                QByteArray reply = accepting.result->response;
                reply += accepting.sender->seal("hello from the receiver");
                reply += accepting.sender->seal(QByteArray(3000, 'r'));
                // The response and both frames go out in one write; the initiator may receive them
                // in a single read.
                accepted->write(reply);
            }
            accepting.frames += accepting.receiver->open(accepting.buffer);
            finishWhenDone();
        });
    });
    QObject::connect(&client, &QTcpSocket::connected, [&] { client.write(side.encodeRequest()); });
    QObject::connect(&client, &QTcpSocket::readyRead, [&] {
        connecting.buffer += client.readAll();
        if (!connecting.result) {
            // The shortest response: 32 bytes of ephemeral key, 2 of length and a 16-byte tag.
            if (connecting.buffer.size() < 50)
                return;
            try {
                connecting.connect(side.decodeResponse(connecting.buffer));
            } catch (const Handshake::Incomplete&) {
                return;
            }
            client.write(connecting.sender->seal("hello from the initiator"));
            client.write(connecting.sender->seal(QByteArray(5000, 'i')));
        }
        // Also runs right after the handshake. Frames that arrived together with the response are
        // already in the buffer, and no further readyRead might come for them.
        connecting.frames += connecting.receiver->open(connecting.buffer);
        finishWhenDone();
    });
    // Ends a stalled exchange after 20 seconds with exit code 1, so the check on exec() fails
    // instead of hanging; quit() gives 0.
    QTimer::singleShot(20000, &loop, [&] { loop.exit(1); });
    // This only starts the connection. The handlers run inside exec(), by which time all of them
    // are connected.
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_EQ(loop.exec(), 0) << "the exchange did not finish";

    EXPECT_EQ(accepting.result->remoteKey, _initiatorKey.publicKey());
    EXPECT_EQ(connecting.result->handshakeId, accepting.result->handshakeId);
    EXPECT_EQ(connecting.frames, (QList<QByteArray>{"hello from the receiver", QByteArray(3000, 'r')}));
    EXPECT_EQ(accepting.frames, (QList<QByteArray>{"hello from the initiator", QByteArray(5000, 'i')}));
}

} // namespace

} // namespace HandshakeTestLocal
