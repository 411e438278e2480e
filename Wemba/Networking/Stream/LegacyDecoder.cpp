#include "Wemba/Networking/Stream/LegacyDecoder.h"

#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Stream/Encoder.h"

#include <QThreadPool>
#include <QtConcurrent>
#include <QtEndian>

#include <cstring>

namespace Stream {

namespace {

constexpr int legacyLengthBytes = 4;
constexpr int legacyTagBytes = 16;

// Opens a whole frame (encrypted length, packet, tag) of `size` bytes into
// out, which may be the frame itself; the packet is then out's bytes after
// the first four.
void openLegacyFrame(const SymmetricKey& key, const QByteArray& nonce, const char* frame, int size, char* out)
{
    if (!key.decrypt(nonce, frame, size, legacyTagBytes, out))
        throw RuntimeException(QStringLiteral("Failed tag check"), {}, HERE);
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

char* LegacyDecoder::space(int n)
{
    return _buffer.space(n);
}

void LegacyDecoder::received(int n)
{
    _buffer.commit(n);
}

void LegacyDecoder::limitStorage(int bytes)
{
    Decoder::limitStorage(bytes);
    _buffer.setRetainLimit(bytes);
}

std::optional<QFuture<QByteArray>> LegacyDecoder::decode()
{
    if (_buffer.size() < legacyLengthBytes) {
        awaiting(0);
        return std::nullopt;
    }
    QByteArray nonce(8, Qt::Uninitialized);
    qToBigEndian(_counter, nonce.data());
    // Without a tag the first bytes of a duplex ciphertext open on their own.
    char lengthField[legacyLengthBytes];
    _key.decrypt(nonce, _buffer.data(), legacyLengthBytes, 0, lengthField);
    const quint32 length = qFromBigEndian<quint32>(lengthField);
    if (length > Encoder::maximumPacketSize) {
        awaiting(0);
        throw RuntimeException(QStringLiteral("Length %1 is too long").arg(length), {}, HERE);
    }
    const int frameSize = int(length) + legacyLengthBytes + legacyTagBytes;
    if (_buffer.size() < frameSize) {
        awaiting(frameSize);
        return std::nullopt;
    }
    cutting(frameSize);
    ++_counter;
    if (int(length) <= inlineLimit) {
        QByteArray packet(frameSize - legacyTagBytes, Qt::Uninitialized);
        try {
            openLegacyFrame(_key, nonce, _buffer.data(), frameSize, packet.data());
        } catch (const Exception& e) {
            clearMemory(packet.data(), packet.size());
            _buffer.skip(frameSize);
            return failed(e);
        }
        _buffer.skip(frameSize);
        packet.remove(0, legacyLengthBytes);
        openedInline();
        return finished(packet);
    }
    // One copy, into the storage of the packet, which is then opened in
    // place on the pool (see AuthenticatedDecoder); the packet then moves
    // four bytes to the front, over the decrypted length.
    const int packetSize = int(length);
    QByteArray packet = packetStorage(packetSize, frameSize);
    char* bytes = packet.data();
    std::memcpy(bytes, _buffer.data(), size_t(frameSize));
    _buffer.skip(frameSize);
    recycleLater(packet);
    const SymmetricKey key = _key;
    return QtConcurrent::run(QThreadPool::globalInstance(), [key, nonce, packet, bytes, frameSize, packetSize] {
        try {
            openLegacyFrame(key, nonce, bytes, frameSize, bytes);
        } catch (...) {
            clearMemory(bytes, frameSize);
            throw;
        }
        std::memmove(bytes, bytes + legacyLengthBytes, size_t(packetSize));
        bytes[packetSize] = '\0';
        return packet;
    });
}

} // namespace Stream
