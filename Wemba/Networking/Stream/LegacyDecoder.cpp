#include "Wemba/Networking/Stream/LegacyDecoder.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Stream/Encoder.h"

#include <QThreadPool>
#include <QtConcurrent>
#include <QtEndian>

namespace Stream {

namespace {

constexpr int lengthBytes = 4;
constexpr int tagBytes = 16;

QByteArray open(const SymmetricKey& key, const QByteArray& nonce, const QByteArray& frame)
{
    QByteArray plaintext(frame.size() - tagBytes, Qt::Uninitialized);
    if (!key.decrypt(nonce, frame.constData(), frame.size(), tagBytes, plaintext.data()))
        throw RuntimeException(QStringLiteral("Failed tag check"), {}, HERE);
    plaintext.remove(0, lengthBytes);
    return plaintext;
}

} // namespace

LegacyDecoder::LegacyDecoder(Buffer buffer, SymmetricKey key, quint64 counter)
    : _buffer(std::move(buffer)), _key(std::move(key)), _counter(counter)
{
}

void LegacyDecoder::feed(const QByteArray& bytes)
{
    _buffer.feed(bytes);
}

std::optional<QFuture<QByteArray>> LegacyDecoder::decode()
{
    if (_buffer.size() < lengthBytes)
        return std::nullopt;
    QByteArray nonce(8, Qt::Uninitialized);
    qToBigEndian(_counter, nonce.data());
    // Without a tag the first bytes of a duplex ciphertext open on their own.
    char lengthField[lengthBytes];
    const QByteArray head = _buffer.peek(lengthBytes);
    _key.decrypt(nonce, head.constData(), lengthBytes, 0, lengthField);
    const quint32 length = qFromBigEndian<quint32>(lengthField);
    if (length > Encoder::maximumPacketSize)
        throw RuntimeException(QStringLiteral("Length %1 is too long").arg(length), {}, HERE);
    const int frameSize = int(length) + lengthBytes + tagBytes;
    if (_buffer.size() < frameSize)
        return std::nullopt;
    ++_counter;
    const QByteArray frame = _buffer.read(frameSize);
    const SymmetricKey key = _key;
    return QtConcurrent::run(QThreadPool::globalInstance(),
                             [key, nonce, frame] { return open(key, nonce, frame); });
}

} // namespace Stream
