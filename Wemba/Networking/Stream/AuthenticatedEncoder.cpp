#include "Wemba/Networking/Stream/AuthenticatedEncoder.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QtEndian>

#include <sodium.h>

namespace Stream {

AuthenticatedEncoder::AuthenticatedEncoder(AuthenticatedEncryption encryption, QByteArray nonce)
    : _encryption(std::move(encryption)), _nonce(std::move(nonce))
{
}

void AuthenticatedEncoder::increment(QByteArray& nonce)
{
    sodium_increment(reinterpret_cast<unsigned char*>(nonce.data()), size_t(nonce.size()));
}

QByteArray AuthenticatedEncoder::encode(const QByteArray& packet)
{
    if (quint64(packet.size()) > maximumPacketSize)
        throw RuntimeException(QStringLiteral("Packet too big"), {{"size", QString::number(packet.size())}}, HERE);
    QByteArray frame(4 + packet.size() + _encryption.tagSize(), Qt::Uninitialized);
    qToBigEndian(quint32(packet.size()), frame.data());
    _encryption.encrypt(frame.data() + 4, _nonce, std::string_view(packet.constData(), size_t(packet.size())),
                        std::string_view());
    // Advanced only once the frame exists: a refused packet leaves its nonce
    // to the next one.
    increment(_nonce);
    return frame;
}

} // namespace Stream
