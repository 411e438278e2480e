#include "Wemba/Networking/Stream/AuthenticatedEncoder.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QThreadPool>
#include <QtConcurrent>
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

namespace {

QByteArray sealAuthenticatedFrame(const AuthenticatedEncryption& encryption, const QByteArray& nonce,
                                  const QByteArray& packet)
{
    QByteArray frame(4 + packet.size() + encryption.tagSize(), Qt::Uninitialized);
    qToBigEndian(quint32(packet.size()), frame.data());
    encryption.encrypt(frame.data() + 4, nonce, std::string_view(packet.constData(), size_t(packet.size())),
                       std::string_view());
    return frame;
}

void refuseOversizedPacket(const QByteArray& packet)
{
    if (quint64(packet.size()) > Encoder::maximumPacketSize)
        throw RuntimeException(QStringLiteral("Packet too big"), {{"size", QString::number(packet.size())}}, HERE);
}

} // namespace

QByteArray AuthenticatedEncoder::encode(const QByteArray& packet)
{
    refuseOversizedPacket(packet);
    QByteArray frame = sealAuthenticatedFrame(_encryption, _nonce, packet);
    // Advanced only once the frame exists: a refused packet leaves its nonce
    // to the next one.
    increment(_nonce);
    return frame;
}

QFuture<QByteArray> AuthenticatedEncoder::encodeLater(const QByteArray& packet)
{
    if (packet.size() <= pooledAbove)
        return Encoder::encodeLater(packet);
    refuseOversizedPacket(packet);
    const QByteArray nonce = _nonce;
    increment(_nonce);
    // The jobs share the cipher object, which allows concurrent use.
    const AuthenticatedEncryption encryption = _encryption;
    return QtConcurrent::run(QThreadPool::globalInstance(), [encryption, nonce, packet] {
        return sealAuthenticatedFrame(encryption, nonce, packet);
    });
}

} // namespace Stream
