// Feeds hostile bytes to what runs before a peer is authenticated: the
// handshake's request and response decoders and the header decoder. The
// first input byte picks the target; modes 3 and 4 wrap the rest as the
// payload of a correctly encrypted message, so that the header and cipher
// parsing behind the tag check is reached too.
#include "Wemba/Cryptography/Constants.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/Log.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Parse errors are logged; a fuzzing run must not keep them.
class DiscardingLog : public LogInterface {
public:
    void write(const LogEvent&) override {}
};

PrivateKey keyFromSeed(unsigned char seedByte)
{
    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    ByteArray secretKey(crypto_sign_SECRETKEYBYTES);
    for (unsigned char& byte : seed)
        byte = seedByte;
    crypto_sign_seed_keypair(publicKey, secretKey.uchar(), seed);
    return PrivateKey(secretKey);
}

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

PrivateKey firstKey()
{
    // Nothing runs on other threads yet, so the buffer replaced here is unused.
    delete Logging::exchangeLog(new DiscardingLog);
    if (sodium_init() < 0)
        std::abort();
    return keyFromSeed(1);
}

struct Peers {
    Peers()
        : initiatorKey(firstKey()),
          receiverKey(keyFromSeed(2)),
          ephemeralKey(keyFromSeed(3)),
          receiverEphemeralKey(keyFromSeed(4)),
          initiator(initiatorKey, receiverKey.publicKey(), ephemeralKey),
          receiver(receiverKey)
    {
    }

    QByteArray request(const QByteArray& payload) const
    {
        Sponge transcript(QByteArray(), true);
        absorbBytes(transcript, ephemeralKey.sharedSecret(receiverKey.publicKey()));
        const QByteArray encryptedStatic = SymmetricKey(transcript).encrypt(
            SymmetricKey::noNonce, initiatorKey.publicKey().encode(), 0);
        absorbBytes(transcript, initiatorKey.sharedSecret(receiverKey.publicKey()));
        return ephemeralKey.publicKey().encode() + encryptedStatic
               + SymmetricKey(transcript).encrypt(
                   QByteArray(Cryptography::Constants::handshakeRequestLabel, 4),
                   bigEndian16(payload.size()) + payload, 16);
    }

    QByteArray response(const QByteArray& payload) const
    {
        Sponge transcript(QByteArray(), true);
        absorbBytes(transcript, receiverKey.sharedSecret(ephemeralKey.publicKey()));
        absorbBytes(transcript, receiverKey.sharedSecret(initiatorKey.publicKey()));
        return SymmetricKey(transcript).encrypt(QByteArray(Cryptography::Constants::handshakeResponseLabel, 4),
                                                receiverEphemeralKey.publicKey().encode()
                                                    + bigEndian16(payload.size()) + payload,
                                                16);
    }

    PrivateKey initiatorKey;
    PrivateKey receiverKey;
    PrivateKey ephemeralKey;
    PrivateKey receiverEphemeralKey;
    Handshake::Initiator initiator;
    Handshake::Receiver receiver;
};

// A decoder either takes exactly one message from the front of the buffer or
// leaves the buffer as it was.
template <typename Decode>
void decodeChecked(QByteArray buffer, int messageSize, Decode decode)
{
    const QByteArray before = buffer;
    try {
        const Handshake::Result result = decode(buffer);
        if (result.handshakeId.size() != 8)
            std::abort();
        if (messageSize >= 0 && buffer != before.mid(messageSize))
            std::abort();
        if (messageSize < 0 && !before.endsWith(buffer))
            std::abort();
    } catch (const Handshake::Incomplete&) {
        if (buffer != before)
            std::abort();
    } catch (const RuntimeException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Peers peers;
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), int(size - 1));
    switch (data[0] % 5) {
    case 0:
        try {
            const List<Handshake::Header> headers = Handshake::decodeHeaders(input);
            // What decodes encodes again to a prefix of the input, apart from
            // non-shortest integers; at least it must not be longer than the input.
            if (Handshake::encodeHeaders(headers).size() > qMax(1, input.size()))
                std::abort();
        } catch (const RuntimeException&) {
        }
        break;
    case 1:
        decodeChecked(input, -1, [&](QByteArray& buffer) { return peers.receiver.decodeRequest(buffer); });
        break;
    case 2:
        decodeChecked(input, -1, [&](QByteArray& buffer) { return peers.initiator.decodeResponse(buffer); });
        break;
    case 3: {
        const QByteArray payload = input.left(0xffff);
        const QByteArray request = peers.request(payload);
        decodeChecked(request + "tail", request.size(), [&](QByteArray& buffer) {
            Handshake::Result result = peers.receiver.decodeRequest(buffer);
            // The response to any accepted request is accepted by the initiator.
            QByteArray response = result.response;
            try {
                const Handshake::Result answered = peers.initiator.decodeResponse(response);
                if (!response.isEmpty() || answered.cipher != result.cipher
                    || answered.handshakeId != result.handshakeId)
                    std::abort();
            } catch (const RuntimeException&) {
                std::abort();
            }
            return result;
        });
        break;
    }
    case 4: {
        const QByteArray payload = input.left(0xffff);
        const QByteArray response = peers.response(payload);
        decodeChecked(response + "tail", response.size(),
                      [&](QByteArray& buffer) { return peers.initiator.decodeResponse(buffer); });
        break;
    }
    }
    return 0;
}
