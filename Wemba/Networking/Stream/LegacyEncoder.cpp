/*
 * Frames each packet in a single buffer encrypted in place, advancing the counter once per
 * finished frame.
 */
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
    // The length and the packet are encrypted in place, in the frame itself.
    QByteArray frame(4 + packet.size() + 16, Qt::Uninitialized);
    qToBigEndian(quint32(packet.size()), frame.data());
    std::copy(packet.constBegin(), packet.constEnd(), frame.begin() + 4);
    QByteArray nonce(8, Qt::Uninitialized);
    qToBigEndian(_counter, nonce.data());
    // A 5-byte packet makes a 25-byte frame: 4 + 5 bytes are encrypted, then 16 of tag.
    _key.encrypt(nonce, frame.constData(), 4 + packet.size(), 16, frame.data());
    // LegacyDecoder counts frames too, so a skipped step would break its nonce.
    ++_counter;
    return frame;
}

} // namespace Stream
