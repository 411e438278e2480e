/*
 * Moves Bix values between a QIODevice and memory, leaving the byte format to Bix. Writes go out
 * through writeRaw, and reads take integers by peeking and array bodies in chunks. All of them
 * share _ok, which a failure clears and nothing sets again, so a caller may run a whole sequence
 * and test ok() once at the end. The device must outlive the stream.
 */
#include "Wemba/Serialization/BixStream.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Bix.h"

BixStream::BixStream(QIODevice* device) : _device(device)
{
    if (!_device)
        throw RuntimeException("Could not create BixStream with nullptr ioDevice", {}, HERE);
}

bool BixStream::atEnd() const
{
    if (!_ok)
        return true;
    // Devices that do not know their size (such as a key stream) still peek.
    char next;
    return _device->peek(&next, 1) <= 0;
}

int BixStream::writeRaw(const char* data, int size)
{
    if (!_ok)
        return 0;
    // A short write counts as a failure, though some of the bytes may already be on the device.
    if (_device->write(data, size) != size) {
        _ok = false;
        return 0;
    }
    return size;
}

int BixStream::writeUint(quint64 value)
{
    if (!_ok)
        return 0;
    uchar buffer[Bix::MaxIntegerSize];
    return writeRaw(reinterpret_cast<const char*>(buffer), Bix::writeUintRaw(value, buffer));
}

int BixStream::writeSint(qint64 value)
{
    return writeUint(Bix::zigzag(value));
}

int BixStream::writeDateTime(const QDateTime& value)
{
    return writeSint(Bix::dateTimeToSint(value));
}

int BixStream::writeFixedSize(const QByteArray& bytes)
{
    // No length is stored, so the reader must know the size and pass it to readFixedSize.
    if (bytes.isEmpty())
        return 0;
    return writeRaw(bytes.constData(), bytes.size());
}

int BixStream::writeByteArray(const QByteArray& bytes)
{
    int written = writeUint(quint64(bytes.size()));
    if (!bytes.isEmpty())
        written += writeFixedSize(bytes);
    // If the body fails after the prefix went out, the result is 0 and not the length of the
    // prefix.
    return _ok ? written : 0;
}

int BixStream::writeString(const QString& text)
{
    return writeByteArray(text.toUtf8());
}

quint64 BixStream::readUint()
{
    if (!_ok)
        return 0;
    char buffer[Bix::MaxIntegerSize];
    // The length of an integer is known only once it is decoded. Up to ten bytes are therefore
    // peeked and just the used ones read, which leaves the next value in place: for AC 02 only two
    // bytes are consumed.
    const qint64 peeked = _device->peek(buffer, qint64(sizeof buffer));
    if (peeked <= 0) {
        _ok = false;
        return 0;
    }
    quint64 used = 0;
    const quint64 value = Bix::readUintRaw(reinterpret_cast<const uchar*>(buffer), quint64(peeked), &used);
    if (used == 0) {
        _ok = false;
        return 0;
    }
    // The bytes just peeked, consumed in place.
    if (_device->read(buffer, qint64(used)) != qint64(used)) {
        _ok = false;
        return 0;
    }
    return value;
}

qint64 BixStream::readSint()
{
    return Bix::unzigzag(readUint());
}

QDateTime BixStream::readDateTime()
{
    if (!_ok)
        return QDateTime();
    const qint64 value = readSint();
    if (!_ok)
        return QDateTime();
    return Bix::dateTimeFromSint(value);
}

QByteArray BixStream::readFixedSize(quint64 size)
{
    if (!_ok)
        return QByteArray();
    // Empty but not null, because readString takes a null array as failure.
    if (size == 0)
        return QByteArray("");
    if (size > quint64(std::numeric_limits<int>::max())) {
        _ok = false;
        return QByteArray();
    }
    // Read in chunks, so that a length taken from the input allocates no more
    // than the input actually holds.
    constexpr quint64 Chunk = 65536;
    QByteArray bytes;
    while (quint64(bytes.size()) < size) {
        // A size of 150000 is requested as 65536, 65536 and 18928 bytes if each read is filled;
        // shorter reads just add rounds.
        const QByteArray part = _device->read(qint64(std::min(size - quint64(bytes.size()), Chunk)));
        if (part.isEmpty())
            break;
        bytes += part;
    }
    // The loop also ends when the device yields nothing more. The partial bytes are then dropped,
    // although they are already consumed.
    if (quint64(bytes.size()) != size) {
        _ok = false;
        return QByteArray();
    }
    return bytes;
}

QByteArray BixStream::readByteArray(quint64 maxSize)
{
    if (!_ok)
        return QByteArray();
    const quint64 length = readUint();
    if (!_ok)
        return QByteArray();
    // The limit is tested before any of the body is read. The prefix is already consumed by then,
    // so the stream could not be resumed at a value boundary and is spent.
    if (length > maxSize) {
        LOG_ERROR("Maximum size exceeded.");
        _ok = false;
        return QByteArray();
    }
    return readFixedSize(length);
}

QString BixStream::readString(quint64 maxSize)
{
    const QByteArray bytes = readByteArray(maxSize);
    if (bytes.isNull())
        return QString();
    // The bytes after the first 00 are dropped from the text but were read from the device, so the
    // next read starts at the following value. Bix::readStringRaw keeps them instead.
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), end < 0 ? bytes.size() : end);
}
