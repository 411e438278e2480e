/*
 * Remembers which keys were added as single bits in a fixed bitmap, so that a clear bit rules a
 * key out while a set bit says only that it may be there. A new bit first removes the saved file
 * if that was in sync, then changes the bitmap and restarts a delay after which the timer flushes
 * everything again. Loading accepts a file only if its SHA-256 seal, sizes and bit count agree.
 * One mutex guards the state, and because flush() and serialize() lock it again while it is held,
 * it must be recursive.
 */
#include "Wemba/Serialization/KeyCache.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

const char identifier[] = "KeyCache";
// The terminating zero of the string is not part of the file.
const int identifierSize = 8;
// Offsets of the header fields.
const int versionOffset = 8;
const int bitmapSizeOffset = 10;
const int keyCountOffset = 18;
const int bitCountOffset = 26;
// The smallest file that holds a header and a seal.
const qint64 shortestFile = 66;
// What loading reads at a time while it checks the seal.
const qint64 readChunk = 1 << 16;

void appendBigEndian(QByteArray& out, uint64_t value)
{
    uchar bytes[8];
    qToBigEndian<quint64>(value, bytes);
    out.append(reinterpret_cast<const char*>(bytes), 8);
}

uint64_t readBigEndian(const QByteArray& data, int offset)
{
    return qFromBigEndian<quint64>(reinterpret_cast<const uchar*>(data.constData()) + offset);
}

} // namespace

// Counts whole 8-byte words first and the remaining bytes singly: a length of 11 takes one word
// and 3 bytes. The memcpy allows data of any alignment, and byte order does not affect the count.
unsigned long countBits(const char* data, unsigned long length)
{
    unsigned long bits = 0;
    unsigned long at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        std::memcpy(&word, data + at, 8);
        bits += static_cast<unsigned long>(__builtin_popcountll(word));
    }
    for (; at < length; ++at)
        bits += static_cast<unsigned long>(__builtin_popcount(static_cast<unsigned char>(data[at])));
    return bits;
}

KeyCache::KeyCache() : _bitmap(bitmapSize, 0)
{
    _timer.setSingleShot(true);
}

KeyCache::KeyCache(const QString& path) : _path(path), _bitmap(bitmapSize, 0)
{
    _timer.setSingleShot(true);
    // A file that fails a check makes load() throw, and with it the constructor, so no half-loaded
    // cache exists.
    if (QFile::exists(_path))
        load();
    armTimer();
}

KeyCache::~KeyCache()
{
    QMutexLocker lock(&_mutex);
    if (_path.isEmpty())
        return;
    try {
        flush();
    } catch (const Exception&) {
        // A file that could not be rewritten may lack keys added since, and would wrongly rule
        // them out at the next load, so it has to go.
        _log->log(Severity::Error, "Could not flush to file: " + _path, __PRETTY_FUNCTION__, __LINE__, {});
        if (QFile::exists(_path) && !QFile::remove(_path))
            _log->log(Severity::Error, "Could not remove stale keycache file: " + _path, __PRETTY_FUNCTION__,
                      __LINE__, {});
    }
}

// With the old file gone the constructor finds nothing to load and starts empty. Failing to remove
// it must throw, or the old keys would come back.
std::unique_ptr<KeyCache> KeyCache::startFresh(const QString& path)
{
    if (QFile::exists(path) && !QFile::remove(path))
        throw RuntimeException("KeyCache: Could not remove old file: " + path, {}, HERE);
    return std::make_unique<KeyCache>(path);
}

// A path can be set once, on a cache built without one. A file already at that path is not read,
// and the delay starts only with the next new bit.
void KeyCache::setPath(const QString& path)
{
    QMutexLocker lock(&_mutex);
    if (!_path.isEmpty())
        throw RuntimeException("Can not overwrite existing path", {}, HERE);
    _path = path;
    armTimer();
}

// Uses 23 bits of the key: bytes 0 and 1 and the low four bits of byte 2 choose the byte, the next
// three bits choose the bit. Bytes 12 34 56 (hex) give index 0x12346 and bit 5. The top bit of
// byte 2 is ignored, so 12 34 D6 lands on the same bit. The key needs at least 3 bytes, which
// callers check, and the index reaches 0xFFFFF, which the bitmap must cover.
std::pair<unsigned long, unsigned long> KeyCache::position(const QByteArray& key)
{
    const auto k0 = static_cast<unsigned long>(static_cast<unsigned char>(key.at(0)));
    const auto k1 = static_cast<unsigned long>(static_cast<unsigned char>(key.at(1)));
    const auto k2 = static_cast<unsigned long>(static_cast<unsigned char>(key.at(2)));
    return {(k0 << 12) | (k1 << 4) | (k2 & 0x0F), (k2 >> 4) & 7};
}

bool KeyCache::hasKey(unsigned long byteIndex, unsigned long bit) const
{
    return (_bitmap[byteIndex] >> bit) & 1;
}

void KeyCache::addKey(const QByteArray& key)
{
    if (key.size() < 3)
        return;
    const auto [byteIndex, bit] = position(key);
    QMutexLocker lock(&_mutex);
    // Counts repeated keys and keys that share a bit too, so it can exceed _bitCount.
    ++_keyCount;
    if (hasKey(byteIndex, bit))
        return;
    // The file goes before the bit is set, so a crash afterwards leaves no file rather than one
    // that denies this key. Later new bits skip this until a flush sets the flag again.
    if (_inSync) {
        _inSync = false;
        if (!_path.isEmpty() && QFile::exists(_path) && !QFile::remove(_path))
            throw RuntimeException("Could not remove stale keyCache file at: " + _path, {}, HERE);
    }
    ++_bitCount;
    _bitmap[byteIndex] = static_cast<unsigned char>(_bitmap[byteIndex] | (1u << bit));
    restartTimer();
}

bool KeyCache::hasKey(const QByteArray& key) const
{
    // addKey() drops such short keys without a trace, so the only honest answer is that the key
    // may be there.
    if (key.size() < 3)
        return true;
    const auto [byteIndex, bit] = position(key);
    QMutexLocker lock(&_mutex);
    return hasKey(byteIndex, bit);
}

uint64_t KeyCache::keyCount() const
{
    QMutexLocker lock(&_mutex);
    return _keyCount;
}

uint64_t KeyCache::bitCount() const
{
    QMutexLocker lock(&_mutex);
    return _bitCount;
}

std::vector<unsigned char> KeyCache::bitmap() const
{
    QMutexLocker lock(&_mutex);
    return _bitmap;
}

bool KeyCache::inSync() const
{
    QMutexLocker lock(&_mutex);
    return _inSync;
}

QByteArray KeyCache::serialize() const
{
    QMutexLocker lock(&_mutex);
    QByteArray out;
    out.reserve(int(fileSize));
    out.append(identifier, identifierSize);
    out.append(2, '\0');
    appendBigEndian(out, bitmapSize);
    appendBigEndian(out, _keyCount);
    appendBigEndian(out, _bitCount);
    if (out.size() != int(headerSize))
        throw RuntimeException("Serialize() is producing wrong size", {}, HERE);
    out.append(reinterpret_cast<const char*>(_bitmap.data()), int(bitmapSize));
    // The digest is taken over the header and bitmap appended so far, the same bytes that load()
    // hashes.
    out.append(QCryptographicHash::hash(out, QCryptographicHash::Sha256));
    return out;
}

// Returns true when the file matches the bitmap, including when nothing had to be written, and
// false without a path or on a failed write. A failure leaves _inSync false, so a later flush
// tries again.
bool KeyCache::flush()
{
    QMutexLocker lock(&_mutex);
    if (_path.isEmpty())
        return false;
    if (_inSync)
        return true;
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a reader
    // never meets a half-written cache.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly)) {
        LOG_WARNING("Could not open for writing", _path);
        QFile::remove(_path);
        return false;
    }
    const QByteArray contents = serialize();
    const qint64 bytesWritten = file.write(contents);
    if (bytesWritten != contents.size()) {
        LOG_WARNING("Bytes written is not ok", bytesWritten, contents.size());
        file.cancelWriting();
        QFile::remove(_path);
        return false;
    }
    if (!file.commit()) {
        LOG_WARNING("Could not commit to ", _path);
        return false;
    }
    _inSync = true;
    return true;
}

bool KeyCache::operator==(const KeyCache& other) const
{
    if (&other == this)
        return true;
    // Both locks, in address order, so that two comparisons the other way
    // round cannot wait for each other.
    QMutexLocker first(this < &other ? &_mutex : &other._mutex);
    QMutexLocker second(this < &other ? &other._mutex : &_mutex);
    return _keyCount == other._keyCount && _bitCount == other._bitCount && _bitmap == other._bitmap;
}

// Checks everything before touching the members, which are filled in only by the last lines. Takes
// no lock, as only the constructor calls it, when no other thread can know the object.
void KeyCache::load()
{
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException("KeyCache: Could not open file: " + _path, {}, HERE);
    const qint64 size = file.size();
    if (size < shortestFile)
        throw RuntimeException("KeyCache: Input too short", {}, HERE);
    const auto readError = [this] {
        return RuntimeException("KeyCache: Could not read file: " + _path, {}, HERE);
    };
    const QByteArray header = file.read(qint64(headerSize));
    if (header.size() != int(headerSize))
        throw readError();
    if (!header.startsWith(QByteArray::fromRawData(identifier, identifierSize)))
        throw RuntimeException("KeyCache: Missing identifier", {}, HERE);
    if (header.at(versionOffset) != 0 || header.at(versionOffset + 1) != 0)
        throw RuntimeException("KeyCache: Invalid version", {}, HERE);

    // The seal covers everything before the last 32 bytes. A file of any
    // length is checked in chunks; only one of the right length is kept.
    const bool rightLength = size == qint64(fileSize);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(header);
    QByteArray bitmap;
    if (rightLength)
        bitmap.reserve(int(bitmapSize));
    for (qint64 remaining = size - qint64(headerSize) - qint64(digestSize); remaining > 0;) {
        const QByteArray chunk = file.read(std::min(remaining, readChunk));
        // Without this check a failing read would leave remaining unchanged and the loop would
        // never end.
        if (chunk.isEmpty())
            throw readError();
        hash.addData(chunk);
        if (rightLength)
            bitmap.append(chunk);
        remaining -= chunk.size();
    }
    const QByteArray stored = file.read(qint64(digestSize));
    if (stored.size() != int(digestSize))
        throw readError();
    if (hash.result() != stored)
        throw RuntimeException("KeyCache: Stored hash does not match stored bitmap", {}, HERE);

    // The fields are judged only after the seal, so a damaged file is reported as a hash mismatch
    // and not as an odd size.
    const uint64_t storedBitmapSize = readBigEndian(header, bitmapSizeOffset);
    if (storedBitmapSize != bitmapSize)
        throw RuntimeException("KeyCache: Invalid bitmap size: " + QString::number(storedBitmapSize), {}, HERE);
    if (!rightLength)
        throw RuntimeException("serialized bitmap is of wrong dimensions: " + QString::number(size), {}, HERE);
    const uint64_t storedBitCount = readBigEndian(header, bitCountOffset);
    // Recounted because the seal shows only that the bytes are those that were written, not that
    // the count fits the bitmap.
    const unsigned long counted = countBits(bitmap.constData(), static_cast<unsigned long>(bitmap.size()));
    if (counted != storedBitCount)
        throw RuntimeException(
            QStringLiteral("Reported bitcount is incorrect: %1 vs %2").arg(counted).arg(storedBitCount), {}, HERE);

    std::memcpy(_bitmap.data(), bitmap.constData(), bitmapSize);
    _keyCount = readBigEndian(header, keyCountOffset);
    _bitCount = storedBitCount;
    _inSync = true;
}

// Connects the timeout once; a second connection would flush twice for each timeout. It does not
// start the timer.
void KeyCache::armTimer()
{
    if (_timerArmed || _path.isEmpty())
        return;
    _timerArmed = true;
    QObject::connect(&_timer, &QTimer::timeout, [this] {
        // Exceptions end here, because they must not pass through Qt's event loop.
        try {
            flush();
        } catch (const Exception& e) {
            LOG_ERROR("Delayed flush failed: {e.message()}", e.message());
        }
    });
}

// Called with _mutex held. Starting a running timer begins its delay anew, so a steady flow of new
// bits keeps putting the flush off until there is a pause of flushDelayMs.
void KeyCache::restartTimer()
{
    if (!_timerArmed)
        return;
    if (QThread::currentThread() == _timer.thread()) {
        _timer.start(flushDelayMs);
        return;
    }
    // A timer is started on its own thread; one posted restart covers every
    // new bit until it runs.
    if (_restartPending)
        return;
    _restartPending = true;
    QMetaObject::invokeMethod(
        &_timer,
        [this] {
            QMutexLocker lock(&_mutex);
            // Cleared under the lock, so a bit added after this posts a new restart and one added
            // before is covered by the start below.
            _restartPending = false;
            _timer.start(flushDelayMs);
        },
        Qt::QueuedConnection);
}
