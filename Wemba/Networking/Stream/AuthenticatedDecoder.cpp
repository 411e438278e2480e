#include "Wemba/Networking/Stream/AuthenticatedDecoder.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Stream/AuthenticatedEncoder.h"

#include <QThreadPool>
#include <QtConcurrent>
#include <QtEndian>

#include <cstring>

namespace Stream {

namespace {

constexpr int authenticatedLengthBytes = 4;

} // namespace

AuthenticatedDecoder::AuthenticatedDecoder(Buffer buffer, AuthenticatedEncryption encryption, QByteArray nonce)
    : _buffer(std::move(buffer)), _encryption(std::move(encryption)), _nonce(std::move(nonce))
{
}

void AuthenticatedDecoder::feed(const QByteArray& bytes)
{
    _buffer.feed(bytes);
}

char* AuthenticatedDecoder::space(int n)
{
    return _buffer.space(n);
}

void AuthenticatedDecoder::received(int n)
{
    _buffer.commit(n);
}

void AuthenticatedDecoder::limitStorage(int bytes)
{
    Decoder::limitStorage(bytes);
    _buffer.setRetainLimit(bytes);
}

std::optional<QFuture<QByteArray>> AuthenticatedDecoder::decode()
{
    if (_buffer.size() < authenticatedLengthBytes) {
        awaiting(0);
        return std::nullopt;
    }
    const quint32 length = qFromBigEndian<quint32>(_buffer.data());
    if (length > Encoder::maximumPacketSize) {
        awaiting(0);
        throw RuntimeException(QStringLiteral("Length %1 is too long").arg(length), {}, HERE);
    }
    const int sealedSize = int(length) + _encryption.tagSize();
    if (_buffer.size() < authenticatedLengthBytes + sealedSize) {
        awaiting(authenticatedLengthBytes + sealedSize);
        return std::nullopt;
    }
    cutting(authenticatedLengthBytes + sealedSize);
    const char* sealed = _buffer.data() + authenticatedLengthBytes;
    const QByteArray nonce = _nonce;
    AuthenticatedEncoder::increment(_nonce);
    if (int(length) <= inlineLimit) {
        // Opened straight from the buffer into the packet.
        QByteArray packet(int(length), Qt::Uninitialized);
        try {
            _encryption.decrypt(packet.data(), nonce, std::string_view(sealed, size_t(sealedSize)),
                                std::string_view());
        } catch (const Exception& e) {
            _buffer.skip(authenticatedLengthBytes + sealedSize);
            return failed(e);
        }
        _buffer.skip(authenticatedLengthBytes + sealedSize);
        openedInline();
        return finished(packet);
    }
    // One copy, into the storage of the packet, which is then opened in
    // place on the pool. The storage is this decoder's only while the job
    // runs: the job writes through the pointer taken here, while the bytes
    // are not shared yet, and nobody reads them before the future finishes.
    QByteArray packet = packetStorage(int(length), sealedSize);
    char* bytes = packet.data();
    std::memcpy(bytes, sealed, size_t(sealedSize));
    _buffer.skip(authenticatedLengthBytes + sealedSize);
    recycleLater(packet);
    const AuthenticatedEncryption encryption = _encryption;
    return QtConcurrent::run(QThreadPool::globalInstance(), [encryption, nonce, packet, bytes, sealedSize] {
        encryption.decrypt(bytes, nonce, std::string_view(bytes, size_t(sealedSize)), std::string_view());
        // The tag's first byte took the place of the terminating zero.
        bytes[packet.size()] = '\0';
        return packet;
    });
}

} // namespace Stream
