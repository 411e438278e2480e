#include "Wemba/Networking/Stream/AuthenticatedDecoder.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Stream/AuthenticatedEncoder.h"

#include <QThreadPool>
#include <QtConcurrent>
#include <QtEndian>

namespace Stream {

namespace {

constexpr int lengthBytes = 4;

} // namespace

AuthenticatedDecoder::AuthenticatedDecoder(Buffer buffer, AuthenticatedEncryption encryption, QByteArray nonce)
    : _buffer(std::move(buffer)), _encryption(std::move(encryption)), _nonce(std::move(nonce))
{
}

void AuthenticatedDecoder::feed(const QByteArray& bytes)
{
    _buffer.feed(bytes);
}

std::optional<QFuture<QByteArray>> AuthenticatedDecoder::decode()
{
    if (_buffer.size() < lengthBytes)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(_buffer.peek(lengthBytes).constData());
    if (length > Encoder::maximumPacketSize)
        throw RuntimeException(QStringLiteral("Length %1 is too long").arg(length), {}, HERE);
    const int frameSize = lengthBytes + int(length) + _encryption.tagSize();
    if (_buffer.size() < frameSize)
        return std::nullopt;
    QByteArray ciphertext = _buffer.read(frameSize);
    ciphertext.remove(0, lengthBytes);
    const QByteArray nonce = _nonce;
    AuthenticatedEncoder::increment(_nonce);
    const AuthenticatedEncryption encryption = _encryption;
    return QtConcurrent::run(QThreadPool::globalInstance(), [encryption, nonce, ciphertext] {
        return encryption.decrypt(nonce, ciphertext, QByteArray());
    });
}

} // namespace Stream
