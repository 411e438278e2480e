/*
 * Seals each payload under one key, squeezed from the sponge at construction, and a nonce drawn
 * anew for each packet.
 */
#include "Wemba/Networking/Datagram/Encoder.h"

#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/RuntimeException.h"

#include <string_view>

namespace Datagram {

AuthenticatedEncryption Encoder::keyedFrom(Sponge& sponge, AuthenticatedEncryption::Cipher cipher)
{
    const unsigned keySize = unsigned(AuthenticatedEncryption::keySizeFor(cipher));
    ByteArray key(keySize);
    // Squeezing advances the referenced sponge. Encoder and decoder pass their own by-value
    // copies, and get equal keys only from equal sponge states.
    sponge.squeeze(key.uchar(), keySize);
    return AuthenticatedEncryption(std::move(key), cipher);
}

Encoder::Encoder(Sponge sponge, AuthenticatedEncryption::Cipher cipher) : _encryption(keyedFrom(sponge, cipher)) {}

QByteArray Encoder::encode(const QByteArray& payload) const
{
    // An empty payload is refused with the same message as an oversized one; exactly
    // maximumPayloadSize bytes still pass.
    if (payload.isEmpty() || payload.size() > maximumPayloadSize)
        throw RuntimeException(QStringLiteral("Can't encode oversized packet"),
                               {{"size", QString::number(payload.size())}}, HERE);
    const int nonceSize = _encryption.nonceSize();
    // One buffer: the nonce is drawn into its front, the sealed payload and
    // its tag follow.
    QByteArray packet(nonceSize + payload.size() + _encryption.tagSize(), Qt::Uninitialized);
    EntropyPool::randomBytes(reinterpret_cast<unsigned char*>(packet.data()), unsigned(nonceSize));
    // Refers to the packet's front without copying, so the random bytes must be in place first.
    // The ciphertext is written behind them and leaves the nonce intact.
    const QByteArray nonce = QByteArray::fromRawData(packet.constData(), nonceSize);
    _encryption.encrypt(packet.data() + nonceSize, nonce,
                        std::string_view(payload.constData(), size_t(payload.size())), std::string_view());
    return packet;
}

} // namespace Datagram
