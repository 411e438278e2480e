/*
 * Splits a sealed packet into nonce and ciphertext with tag, and decrypts it with a key derived by
 * the encoder's own keyedFrom.
 */
#include "Wemba/Networking/Datagram/Decoder.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Datagram/Encoder.h"

#include <string_view>

namespace Datagram {

Decoder::Decoder(Sponge sponge, AuthenticatedEncryption::Cipher cipher)
    : _encryption(Encoder::keyedFrom(sponge, cipher))
{
}

QByteArray Decoder::decode(const QByteArray& packet) const
{
    const int nonceSize = _encryption.nonceSize();
    const int tagSize = _encryption.tagSize();
    // A packet of exactly nonce plus tag passes this check and stands for an empty payload.
    // Anything shorter would make the payload size below negative.
    if (packet.size() < nonceSize + tagSize)
        throw RuntimeException(QStringLiteral("Undersized datagram"), {{"size", QString::number(packet.size())}},
                               HERE);
    // Wraps the packet's bytes without copying, so the nonce must not outlive the packet.
    const QByteArray nonce = QByteArray::fromRawData(packet.constData(), nonceSize);
    QByteArray payload(packet.size() - nonceSize - tagSize, Qt::Uninitialized);
    _encryption.decrypt(payload.data(), nonce,
                        std::string_view(packet.constData() + nonceSize, size_t(packet.size() - nonceSize)),
                        std::string_view());
    return payload;
}

} // namespace Datagram
