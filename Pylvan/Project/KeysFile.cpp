/*
 * Keeps a list of fixed-size keys behind an encrypting device, in one of two states: being written
 * under a temporary name, or committed and read-only. The constructor picks the state from what
 * lies at the final path, and commit() leads from the first to the second. The methods share that
 * state through two fields: _file is null once the temporary file has been given up, and while
 * _file is set, a _filePath other than _finalPath means the keys are uncommitted. Writers call
 * writeKeys() and then commit(); readers call keyCount() and readKeys(), which reopen a committed
 * file on demand.
 */
#include "Pylvan/Project/KeysFile.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

const QByteArray KeysFile::_magic = QByteArray::fromHex("595d71684e465b0e");

namespace {

// Eight random bytes are 64 bits; at 6 bits a character that makes the 11 characters of the
// suffix.
constexpr unsigned temporarySuffixBytes = 8;
constexpr int magicSize = 8;
constexpr int versionMarkerSize = KeysFile::headerSize - magicSize;

} // namespace

KeysFile::KeysFile(const QString& path, const SymmetricKey& key) : _finalPath(path), _key(key)
{
    const QString finalPath = _finalPath;
    // The key is checked before the disk is touched: with an invalid key even an empty file at the
    // path stays where it is.
    if (!key.isValid())
        throw RuntimeException(QStringLiteral("KeysFile should be provided a valid Symmetric Key"), {}, HERE);

    QFileInfo existing(finalPath);
    if (existing.exists() && existing.size() == 0) {
        LOG_NOTICE("Removing empty KeysFile.", finalPath);
        QFile::remove(finalPath);
        // QFileInfo caches what it saw, so without the refresh the removed file would still count
        // as existing and be opened for reading below.
        existing.refresh();
    }

    if (existing.exists()) {
        _file = std::make_unique<EncryptedDevice>(QSharedPointer<QFile>::create(finalPath), _key);
        // Equal paths tell the destructor that this file is not its to remove.
        _filePath = finalPath;
        if (!_file->open(QIODevice::ReadOnly)) {
            LOG_ERROR("Could not open existing keys file: {finalPath}", finalPath);
            throw RuntimeException(QStringLiteral("Could not open existing KeysFile."), {}, HERE);
        }
        // Only the bytes read are examined: a plaintext shorter than the
        // header lacks (part of) the magic or the version marker.
        const QByteArray header = _file->read(headerSize);
        if (header.size() < magicSize || !header.startsWith(_magic)) {
            LOG_ERROR("Magic number mismatch for keys file: {finalPath}", finalPath);
            throw RuntimeException(QStringLiteral("Magic number mismatch for keys file."), {}, HERE);
        }
        // Bytes 8 to 31. A plaintext of 20 bytes leaves a marker of 12, which fails on its size
        // even if those bytes are zero.
        const QByteArray marker = header.mid(magicSize);
        if (marker.size() != versionMarkerSize || marker.count('\0') != versionMarkerSize) {
            LOG_ERROR("Version marker mismatch for keys file: {finalPath}", finalPath);
            throw RuntimeException(QStringLiteral("Version marker mismatch for keys file."), {}, HERE);
        }
        return;
    }

    const QString directory = existing.absolutePath();
    // New directories are synced into their parents: the commit's sync of
    // this directory then leaves a name the disk can reach.
    const QString made = DurableFile::makeDirectories(directory);
    if (!made.isEmpty()) {
        LOG_ERROR("Could not create keys list path: {path}", path, made);
        throw RuntimeException(QStringLiteral("Could not create KeysFile."), {}, HERE);
    }
    // The temporary file lies in the directory of the final one, so the directory sync in commit()
    // covers the rename. The random suffix keeps two writers of the same path out of each other's
    // file.
    _filePath = finalPath + QLatin1Char('-') + toBase64Url(EntropyPool::randomBytes(temporarySuffixBytes));
    // The raw file is shared with the device because commit() needs it twice: for its descriptor
    // while the device is open, and for its error state once the device is gone.
    _backend = QSharedPointer<QFile>::create(_filePath);
    _file = std::make_unique<EncryptedDevice>(_backend, _key);
    if (!_file->open(QIODevice::ReadWrite | QIODevice::Truncate))
        failConstruction(QStringLiteral("Could not open KeysFile."));
    if (_file->write(_magic) < magicSize)
        failConstruction(QStringLiteral("Could not write magic to KeysFile."));
    const QByteArray zeroes(versionMarkerSize, '\0');
    const qint64 zeroBytesWritten = _file->write(zeroes);
    if (zeroBytesWritten != zeroes.size()) {
        LOG_TRACE("", zeroBytesWritten, zeroes.size());
        failConstruction(QStringLiteral("Could not write version marker to KeysFile."));
    }
}

void KeysFile::failConstruction(const QString& message)
{
    // The destructor does not run for an object whose constructor throws.
    _file.reset();
    if (QFile::exists(_filePath) && !QFile::remove(_filePath))
        LOG_ERROR("Could not remove temp keys file", _filePath);
    throw RuntimeException(message, {}, HERE);
}

KeysFile::~KeysFile()
{
    // Read before the reset below clears _file. A null _file means that commit() or
    // discardTemporaryFile() has already dealt with the temporary file.
    const bool uncommitted = _file && _filePath != _finalPath;
    _file.reset();
    if (uncommitted)
        QFile::remove(_filePath);
}

bool KeysFile::exists() const
{
    return QFileInfo::exists(_finalPath);
}

QString KeysFile::fileName() const
{
    return _finalPath;
}

bool KeysFile::openCommitted() const
{
    // Reading starts at the first key, as after the constructor.
    if (!_file->open(QIODevice::ReadOnly))
        return false;
    // After a failed seek the device is closed again, so the next call starts over instead of
    // reading the header as a key.
    if (_file->seek(headerSize))
        return true;
    _file->close();
    return false;
}

uint64_t KeysFile::keyCount() const
{
    if (!_file)
        throw RuntimeException(QStringLiteral("File is not open"), {}, HERE);
    if (!_file->isOpen() && !openCommitted()) {
        LOG_ERROR("Could not open existing keys file: {_finalPath}", _finalPath);
        throw RuntimeException(QStringLiteral("Could not open existing KeysFile."), {}, HERE);
    }
    const qint64 size = _file->size();
    // Without this test a size below 32 would give a negative difference and wrap to a huge
    // unsigned count.
    if (size < headerSize)
        return 0;
    // For 100 bytes: (100 - 32) / 32 = 2, and the last 4 bytes are ignored.
    return uint64_t(size - headerSize) / keySize;
}

uint64_t KeysFile::readKeys(Set<QByteArray>& keys, uint64_t maxKeyCount)
{
    if (maxKeyCount == 0) {
        LOG_ERROR("maxKeyCount should be positive.");
        return 0;
    }
    if (!_file)
        throw RuntimeException(QStringLiteral("Could not read keys because there is no file object."), {}, HERE);
    if (!_file->isOpen() && !openCommitted())
        throw RuntimeException(QStringLiteral("Could not read keys because file can't be opened."), {}, HERE);
    if (!_file->isReadable())
        throw RuntimeException(QStringLiteral("Could not read keys because file is not readable."), {}, HERE);

    QByteArray buffer(int(keysPerRead * keySize), Qt::Uninitialized);
    uint64_t count = 0;
    while (true) {
        const qint64 position = _file->pos();
        // With maxKeyCount 1500 the first round asks for 1024 keys (32768 bytes) and, if they all
        // came, the second for the other 476 (15232 bytes).
        const uint64_t wanted = std::min<uint64_t>(maxKeyCount - count, keysPerRead) * keySize;
        const qint64 bytesRead = _file->read(buffer.data(), qint64(wanted));
        // The end of the data and a read error (-1) end alike: the count so far is returned,
        // without an exception.
        if (bytesRead <= 0)
            return count;
        // 100 bytes read give whole = 96: three keys are taken and the position goes back by 4, to
        // the first byte of the cut key.
        const qint64 whole = bytesRead - bytesRead % keySize;
        if (whole != bytesRead && !_file->seek(position + whole))
            throw RuntimeException(QStringLiteral("Could not read integer number of keys from KeysFile."), {}, HERE);
        // Only a partial key is left: reading again would yield it again.
        if (whole == 0)
            return count;
        for (qint64 offset = 0; offset < whole; offset += keySize)
            keys.insert(QByteArray(buffer.constData() + offset, keySize));
        count += uint64_t(whole / keySize);
        if (count == maxKeyCount)
            return count;
    }
}

uint64_t KeysFile::readAllKeys(Set<QByteArray>& keys)
{
    uint64_t total = 0;
    // Zero is the sole end signal; a page of fewer than 1024 keys does not stop the loop.
    while (const uint64_t read = readKeys(keys, keysPerRead))
        total += read;
    return total;
}

bool KeysFile::writeKeys(const Set<QByteArray>& keys)
{
    if (!_file || !_file->isOpen())
        return false;
    if (!_file->isWritable() || QFileInfo::exists(_finalPath)) {
        LOG_BUG("Trying to write to a read-only KeysFile.", fileName());
        return false;
    }
    // The keys are joined before anything is written, so that one of the wrong size is found while
    // the file is still untouched.
    QByteArray buffer;
    buffer.reserve(keys.size() * keySize);
    for (const QByteArray& key : keys) {
        if (key.size() != keySize)
            return false;
        buffer.append(key);
    }
    if (buffer.isEmpty())
        return true;
    const qint64 bytesWritten = _file->write(buffer);
    if (bytesWritten == buffer.size())
        return true;
    // A short write may have ended inside a key, and whatever was appended after it would be read
    // shifted. The file is given up instead of continued.
    discardTemporaryFile(bytesWritten);
    return false;
}

void KeysFile::discardTemporaryFile(qint64 bytesWritten)
{
    const qint64 size = _file->size();
    _file.reset();
    LOG_ERROR("Could not write keys to temp keys file", _filePath, bytesWritten);
    if (!QFile::remove(_filePath)) {
        _log->log(::Severity::Error, QStringLiteral("Could not remove temp keys file"), __PRETTY_FUNCTION__, __LINE__,
                  {{QStringLiteral("_filePath"), _filePath},
                   {QStringLiteral("_file->size()"), size},
                   {QStringLiteral("bytesWritten"), bytesWritten}});
    }
}

// The order matters: sync the contents, close, look for another writer's file, rename, turn this
// object into a reader, sync the directory. A second call after a successful one returns false, as
// it finds no writable device.
bool KeysFile::commit()
{
    if (!_file || !_file->isOpen())
        return false;
    if (!_file->isWritable() || QFileInfo::exists(_finalPath)) {
        LOG_BUG("Trying to commit a read-only KeysFile.", fileName());
        return false;
    }
    // The keys reach the disk before the name does: a power cut never leaves
    // a final file that is short or empty. A write the buffer took but the
    // disk refused (a full disk) shows here.
    const bool synced = _backend && _backend->flush() && ::fsync(_backend->handle()) == 0;
    // Saved at once, as closing the device can overwrite errno before the message is built.
    const int error = errno;
    _file.reset();
    const bool closed = _backend && _backend->error() == QFileDevice::NoError;
    _backend.reset();
    if (!synced || !closed) {
        const QString reason = QString::fromLocal8Bit(std::strerror(error));
        LOG_ERROR("Could not write the keys file to the disk: {reason}", _filePath, reason);
        QFile::remove(_filePath);
        return false;
    }
    const QFileInfo committed(_finalPath);
    if (committed.exists() && committed.size() > 0) {
        // Another writer committed the same keys first.
        QFile::remove(_filePath);
        // _file is already null, so this object can neither read nor write from here on; reading
        // the keys takes a new KeysFile on the same path.
        return true;
    }
    if (!QFile::rename(_filePath, _finalPath)) {
        LOG_ERROR("Could not move key list file to final position.", _finalPath, _filePath);
        QFile::remove(_filePath);
        return false;
    }
    // The object becomes a reader before the directory sync: if that sync fails, _filePath already
    // names the final file and the destructor leaves it alone. The device is not opened yet;
    // openCommitted() does that at the first read.
    _file = std::make_unique<EncryptedDevice>(QSharedPointer<QFile>::create(_finalPath), _key);
    _filePath = _finalPath;
    const QString directorySynced = DurableFile::syncDirectory(committed.absolutePath());
    if (!directorySynced.isEmpty()) {
        LOG_ERROR("The keys file is in place but not known to be on the disk: {directorySynced}", directorySynced);
        return false;
    }
    return true;
}
