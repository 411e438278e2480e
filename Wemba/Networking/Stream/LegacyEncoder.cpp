#include "Wemba/Networking/Stream/LegacyEncoder.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QtEndian>

namespace Stream {

LegacyEncoder::LegacyEncoder(SymmetricKey key, quint64 counter) : _key(std::move(key)), _counter(counter)
{
}

QByteArray LegacyEncoder::encode(const QByteArray& packet)
{
    if (quint64(packet.size()) > maximumPacketSize)
        throw RuntimeException(QStringLiteral("Packet too big"), {{"size", QString::number(packet.size())}}, HERE);
    QByteArray plaintext(4 + packet.size(), Qt::Uninitialized);
    qToBigEndian(quint32(packet.size()), plaintext.data());
    std::copy(packet.constBegin(), packet.constEnd(), plaintext.begin() + 4);
    QByteArray nonce(8, Qt::Uninitialized);
    qToBigEndian(_counter, nonce.data());
    QByteArray frame(plaintext.size() + 16, Qt::Uninitialized);
    _key.encrypt(nonce, plaintext.constData(), plaintext.size(), 16, frame.data());
    ++_counter;
    return frame;
}

} // namespace Stream
