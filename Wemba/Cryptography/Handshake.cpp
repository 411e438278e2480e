#include "Wemba/Cryptography/Handshake.h"

#include "Wemba/Cryptography/Constants.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Util/Utilities.h"

namespace Handshake {
namespace {

constexpr int keyBytes = 32;
constexpr int lengthBytes = 2;
constexpr unsigned tagBytes = 16;
constexpr int identifierBytes = 8;
// Version byte and handshake identifier, in front of the headers.
constexpr int payloadPrefixBytes = 1 + identifierBytes;
// Ephemeral key, encrypted static key, payload length and tag.
constexpr int requestMinimum = keyBytes + keyBytes + lengthBytes + int(tagBytes);
// Encrypted ephemeral key, payload length and tag.
constexpr int responseMinimum = keyBytes + lengthBytes + int(tagBytes);
constexpr int maximumPayload = 0xffff;

const char* const incompleteMessage = "Incomplete payload";

QByteArray requestLabel()
{
    return QByteArray(Cryptography::Constants::handshakeRequestLabel,
                      sizeof(Cryptography::Constants::handshakeRequestLabel));
}

QByteArray responseLabel()
{
    return QByteArray(Cryptography::Constants::handshakeResponseLabel,
                      sizeof(Cryptography::Constants::handshakeResponseLabel));
}

void absorb(Sponge& transcript, const ByteArray& secret)
{
    transcript.absorb(secret.uchar(), unsigned(secret.size()));
}

// The key of a block: squeezed from a copy of the transcript, which itself
// does not move. A transcript with a scratch state takes the copy there, in
// its own buffer, which the step holds open.
SymmetricKey blockKey(Sponge& transcript)
{
    ByteArray bytes(SymmetricKey::keyBytes);
    transcript.squeezeCopy(bytes.uchar(), SymmetricKey::keyBytes);
    return SymmetricKey(bytes);
}

// One direction's sponge: the third transcript (the second one after the
// third shared secret) after an ephemeral key. The second transcript does not
// move; its fork absorbs both at once and is opened once for them.
Sponge forked(const Sponge& secondTranscript, const ByteArray& thirdSecret, const PublicKey& ephemeralKey)
{
    return Sponge(secondTranscript, thirdSecret + ephemeralKey.encode());
}

QByteArray encodedKey(const PublicKey& key)
{
    return key.encode();
}

QByteArray bigEndian16(int value)
{
    QByteArray bytes(lengthBytes, Qt::Uninitialized);
    bytes[0] = char((value >> 8) & 0xff);
    bytes[1] = char(value & 0xff);
    return bytes;
}

// Encrypts under the key squeezed from a copy of the transcript; the
// transcript itself does not move.
QByteArray encryptBlock(Sponge& transcript, const QByteArray& nonce, const QByteArray& plaintext, unsigned tagLength)
{
    const QByteArray encrypted = blockKey(transcript).encrypt(nonce, plaintext, tagLength);
    if (encrypted.isNull())
        throw RuntimeException("Could not encrypt handshake block", {}, HERE);
    return encrypted;
}

QByteArray decryptBlock(Sponge& transcript, const QByteArray& nonce, const QByteArray& bytes, unsigned tagLength)
{
    const QByteArray plaintext = blockKey(transcript).decrypt(nonce, bytes, tagLength);
    if (plaintext.isNull())
        throw RuntimeException("Decryption failed to pass tag", {}, HERE);
    return plaintext;
}

// The cipher is a stream: decrypting the first prefix + 2 bytes of a block
// without its tag shows the payload length before the block is complete.
int peekLength(Sponge& transcript, const QByteArray& nonce, const QByteArray& blockStart, int prefix)
{
    const QByteArray plaintext = decryptBlock(transcript, nonce, blockStart.left(prefix + lengthBytes), 0);
    if (plaintext.size() != prefix + lengthBytes)
        throw Incomplete(incompleteMessage, {}, HERE);
    return (int(uchar(plaintext.at(prefix))) << 8) | int(uchar(plaintext.at(prefix + 1)));
}

PublicKey readKey(const QByteArray& bytes, const QString& role)
{
    std::optional<PublicKey> key = PublicKey::from(bytes, std::nothrow);
    if (!key || !key->isValid()) {
        throw RuntimeException(QStringLiteral("Invalid public key ") + role + QStringLiteral(" ") + toBase64Url(bytes),
                               {}, HERE);
    }
    return *key;
}

struct Payload {
    QByteArray handshakeId;
    List<Header> headers;
};

Payload readPayload(const QByteArray& payload)
{
    if (!payload.isEmpty() && payload.at(0) != 0)
        throw RuntimeException("Unknown protocol version", {{"version", QString::number(uchar(payload.at(0)))}},
                               HERE);
    // A payload cut short reads as one with zero bytes for its missing
    // identifier, so that both sides always hold 8 bytes.
    return Payload{payload.mid(1, identifierBytes).leftJustified(identifierBytes, '\0'),
                   decodeHeaders(payload.mid(payloadPrefixBytes))};
}

void refuseUnknownMandatory(const Header& header)
{
    if (std::get<1>(header))
        throw RuntimeException(QStringLiteral("Unknown mandatory header %1").arg(std::get<0>(header)), {}, HERE);
}

} // namespace

Initiator::Initiator(const PrivateKey& staticKey, const PublicKey& remoteKey, PrivateKey ephemeralKey)
    : _staticKey(staticKey), _ephemeralKey(std::move(ephemeralKey)), _remoteKey(remoteKey),
      _kept(std::make_shared<Kept>())
{
}

Sponge& Initiator::Kept::current()
{
    if (!transcript || released) {
        transcript.emplace(QByteArray(), true, Sponge::withScratch);
        second = false;
        released = false;
    }
    return *transcript;
}

QByteArray Initiator::encodeRequest() const
{
    std::lock_guard<std::mutex> locker(_kept->mutex);
    Sponge& transcript = _kept->current();
    Sponge::Access access(transcript);
    _kept->second = false;
    transcript.clear();                                         // T0
    absorb(transcript, _ephemeralKey.sharedSecret(_remoteKey)); // T1
    const QByteArray encryptedStaticKey =
        encryptBlock(transcript, SymmetricKey::noNonce, encodedKey(_staticKey.publicKey()), 0);
    absorb(transcript, _staticKey.sharedSecret(_remoteKey)); // T2
    _kept->second = true;

    const QByteArray handshakeId = EntropyPool::randomBytes(identifierBytes);
    List<Header> headers;
    headers.append(Header{
        cipherExtension, false,
        Serialization::For<List<AuthenticatedEncryption::Cipher>>::encode(
            List<AuthenticatedEncryption::Cipher>{AuthenticatedEncryption::XChachaPoly})});
    const QByteArray payload = QByteArray(1, '\0') + handshakeId + encodeHeaders(headers);

    return encodedKey(_ephemeralKey.publicKey()) + encryptedStaticKey
           + encryptBlock(transcript, requestLabel(), bigEndian16(payload.size()) + payload, tagBytes);
}

Result Initiator::decodeResponse(QByteArray& buffer) const
{
    std::lock_guard<std::mutex> locker(_kept->mutex);
    Sponge& transcript = _kept->current();
    Sponge::Access access(transcript);
    if (!_kept->second) {
        transcript.clear();                                         // T0
        absorb(transcript, _ephemeralKey.sharedSecret(_remoteKey)); // T1
        absorb(transcript, _staticKey.sharedSecret(_remoteKey));    // T2
        _kept->second = true;
    }

    if (buffer.size() < responseMinimum)
        throw Incomplete(incompleteMessage, {}, HERE);
    const int payloadSize = peekLength(transcript, responseLabel(), buffer.left(keyBytes + lengthBytes), keyBytes);
    const int messageSize = responseMinimum + payloadSize;
    if (buffer.size() < messageSize)
        throw Incomplete(incompleteMessage, {}, HERE);
    const QByteArray block = decryptBlock(transcript, responseLabel(), buffer.left(messageSize), tagBytes);
    buffer.remove(0, messageSize);

    const PublicKey remoteEphemeral = readKey(block.left(keyBytes), QStringLiteral("response ephemeral key"));
    const Payload payload = readPayload(block.mid(keyBytes + lengthBytes));

    std::optional<AuthenticatedEncryption::Cipher> cipher;
    for (const Header& header : payload.headers) {
        if (std::get<0>(header) == cipherExtension) {
            quint64 offset = 0;
            const auto chosen = AuthenticatedEncryption::Cipher(
                Serialization::For<unsigned long long>::decode(std::get<2>(header), offset));
            if (!AuthenticatedEncryption::supportedCipher(chosen))
                throw RuntimeException("Invalid cipher selected", {{"cipher", QString::number(quint64(chosen))}},
                                       HERE);
            cipher = chosen;
        } else {
            refuseUnknownMandatory(header);
        }
    }

    const ByteArray thirdSecret = _staticKey.sharedSecret(remoteEphemeral); // T3 with T2
    Result result{_remoteKey,
                  forked(transcript, thirdSecret, _ephemeralKey.publicKey()),
                  forked(transcript, thirdSecret, remoteEphemeral),
                  payload.handshakeId,
                  cipher,
                  QByteArray()};
    // The transcript has served: it is wiped and released while still open,
    // so the access ends without a change of its own and the initiator's end
    // opens nothing. A later call starts from a new transcript.
    transcript.release();
    _kept->second = false;
    _kept->released = true;
    return result;
}

Receiver::Receiver(const PrivateKey& staticKey) : _staticKey(staticKey) {}

Result Receiver::decodeRequest(QByteArray& buffer) const
{
    // The keys are read before the whole request is known to be there; they
    // must not be read past the end of a short buffer.
    if (buffer.size() < 2 * keyBytes)
        throw Incomplete(incompleteMessage, {}, HERE);

    const PublicKey remoteEphemeral = readKey(buffer.left(keyBytes), QStringLiteral("request ephemeral key"));
    // The transcript of this call, with the scratch state of its block keys,
    // held open until the call ends or throws.
    Sponge transcript(QByteArray(), true, Sponge::heldOpen, Sponge::withScratch); // T0
    absorb(transcript, _staticKey.sharedSecret(remoteEphemeral));                 // T1
    const PublicKey remoteStatic =
        readKey(decryptBlock(transcript, SymmetricKey::noNonce, buffer.mid(keyBytes, keyBytes), 0),
                QStringLiteral("request static key"));
    absorb(transcript, _staticKey.sharedSecret(remoteStatic)); // T2

    if (buffer.size() < requestMinimum)
        throw Incomplete(incompleteMessage, {}, HERE);
    const int payloadSize = peekLength(transcript, requestLabel(), buffer.mid(2 * keyBytes, lengthBytes), 0);
    const int messageSize = requestMinimum + payloadSize;
    if (buffer.size() < messageSize)
        throw Incomplete(incompleteMessage, {}, HERE);
    const QByteArray block = decryptBlock(transcript, requestLabel(),
                                          buffer.mid(2 * keyBytes, messageSize - 2 * keyBytes), tagBytes);
    buffer.remove(0, messageSize);

    const Payload payload = readPayload(block.mid(lengthBytes));

    std::optional<AuthenticatedEncryption::Cipher> cipher;
    List<Header> responseHeaders;
    for (const Header& header : payload.headers) {
        if (std::get<0>(header) == cipherExtension) {
            quint64 offset = 0;
            const auto offered =
                Serialization::For<List<AuthenticatedEncryption::Cipher>>::decode(std::get<2>(header), offset);
            for (AuthenticatedEncryption::Cipher candidate : offered) {
                if (AuthenticatedEncryption::supportedCipher(candidate)) {
                    cipher = candidate;
                    responseHeaders.append(
                        Header{cipherExtension, true, Serialization::For<unsigned long long>::encode(candidate)});
                    break;
                }
            }
        } else {
            refuseUnknownMandatory(header);
        }
    }

    // Version and identifier always take 9 bytes, so the headers stay where
    // the initiator looks for them even when the request payload was cut short.
    const QByteArray responsePayload = QByteArray(1, '\0') + payload.handshakeId + encodeHeaders(responseHeaders);
    if (INVARIANT_FAILED(responsePayload.size() > maximumPayload))
        throw RuntimeException("Handshake response too large", {}, HERE);

    const PrivateKey ephemeralKey = PrivateKey::random();
    const QByteArray response =
        encryptBlock(transcript, responseLabel(),
                     encodedKey(ephemeralKey.publicKey()) + bigEndian16(responsePayload.size()) + responsePayload,
                     tagBytes);

    const ByteArray thirdSecret = ephemeralKey.sharedSecret(remoteStatic); // T3 with T2
    return Result{remoteStatic,
                  forked(transcript, thirdSecret, ephemeralKey.publicKey()),
                  forked(transcript, thirdSecret, remoteEphemeral),
                  payload.handshakeId,
                  cipher,
                  response};
}

QByteArray encodeHeaders(const List<Header>& headers)
{
    return Serialization::For<List<Header>>::encode(headers);
}

List<Header> decodeHeaders(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return List<Header>();
    quint64 offset = 0;
    return Serialization::For<List<Header>>::decode(bytes, offset);
}

} // namespace Handshake
