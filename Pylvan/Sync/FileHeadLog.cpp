/*
 * Records device heads in one append-only file per device, named by the device's key, with one
 * encrypted head on each line. updateHead compares a new head with the latest one, appends its
 * line durably and only then changes the memory state; the other calls read through parseLine.
 * _heads caches the latest head, _deviceIds holds the known devices and _endsWhole those whose
 * file is known to end in a line feed. All three are guarded by _mutex once the object is built.
 * Damaged lines are skipped when reading, so one bad write does not hide the older heads.
 */
#include "Pylvan/Sync/FileHeadLog.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/Utilities.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <optional>

namespace {

// The device named by a file name: the name must be exactly the key's text.
std::optional<PeerKey> deviceOfFileName(const QString& name)
{
    // 32 key bytes take 43 base64url characters without padding. These carry 258 bits for 256, so
    // several texts could decode to one key; encoding the key again and comparing leaves a single
    // accepted name, the one filePath builds.
    if (name.size() != 43)
        return std::nullopt;
    const std::optional<PeerKey> key = PeerKey::fromBase64(name, std::nothrow);
    if (!key || key->encodeBase64() != name)
        return std::nullopt;
    return key;
}

RuntimeException lineTooLong()
{
    return RuntimeException(QStringLiteral("Head log line too long."), {}, HERE);
}

} // namespace

FileHeadLog::FileHeadLog(const QString& directory, const SymmetricKey& key) : _dir(directory), _key(key)
{
    const QStringList entries =
        _dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& entry : entries) {
        // Base64url has no dot, so this silent skip cannot pass over a device's file.
        if (entry.startsWith(QLatin1Char('.')))
            continue;
        const std::optional<PeerKey> device = deviceOfFileName(entry);
        if (!device) {
            LOG_WARNING("Cant parse PeerKey from filename: ", entry);
            continue;
        }
        _deviceIds.insert(*device);
    }
}

QString FileHeadLog::filePath(const PeerKey& device) const
{
    return _dir.filePath(device.encodeBase64());
}

QByteArray FileHeadLog::encodeLine(const SymmetricKey& key, const DeviceHead& head)
{
    // The nonce is drawn afresh for each line and stored in front of the ciphertext, where
    // parseLine splits it off again. The base64url text cannot contain a line feed, so a line feed
    // can separate the entries.
    const QByteArray nonce = EntropyPool::randomBytes(nonceBytes);
    const QByteArray ciphertext = key.encrypt(nonce, ModelToBix::convert(head, true), 0);
    if (ciphertext.isEmpty())
        throw RuntimeException(QStringLiteral("Could not encrypt head log entry."), {}, HERE);
    return toBase64Url(nonce + ciphertext).toLatin1();
}

DeviceHead FileHeadLog::parseLine(const SymmetricKey& key, const QByteArray& line)
{
    if (line.size() > maxLineBytes)
        throw lineTooLong();
    // Only the text before the first zero byte counts; a line that starts with one becomes empty
    // and fails the size test below.
    const int zero = line.indexOf('\0');
    const QByteArray text = zero < 0 ? line : line.left(zero);
    const QByteArray bytes = fromBase64Url(QString::fromLatin1(text));
    // Nothing beyond the nonce is nothing to decrypt.
    if (bytes.size() <= nonceBytes)
        throw RuntimeException(QStringLiteral("Could not decrypt head log entry."), {}, HERE);
    const QByteArray plaintext = key.decrypt(bytes.left(nonceBytes), bytes.mid(nonceBytes), 0);
    if (plaintext.isEmpty())
        throw RuntimeException(QStringLiteral("Could not decrypt head log entry."), {}, HERE);
    const ModelObject record = ModelFromBix::read(DeviceHead::objectInfo(), plaintext, true);
    // The type must be checked before the static_cast below, which does no check of its own.
    if (record.isEmpty() || record.constData()->typeId() != DeviceHead::Type)
        throw RuntimeException(QStringLiteral("Could not deserialize head log entry."), {}, HERE);
    const DeviceHead head(static_cast<const DeviceHead::Data*>(record.constData().get()));
    if (head.isEmpty())
        throw RuntimeException(QStringLiteral("Could not deserialize head log entry."), {}, HERE);
    if (!head.isValid())
        throw RuntimeException(QStringLiteral("Read an invalid head log entry."), {}, HERE);
    return head;
}

// Finds the last non-empty line without reading the whole file. Example: "ab\ncd\n" has size 6.
// The line feed at 5 has nothing after it, so lineEnd moves from 6 to 5; the one at 2 gives
// lineStart 3, and the 2 bytes from 3 to 5, "cd", are returned. A missing final line feed only
// means that lineEnd stays at the file size.
QByteArray FileHeadLog::readLastLine(QIODevice& device)
{
    const qint64 size = device.size();
    if (size < 0 || !device.seek(size))
        throw RuntimeException(QStringLiteral("Can't seek to the end of the QIODevice."), {}, HERE);

    // Blocks are scanned backwards for line feeds; the candidate line ends
    // at lineEnd (exclusive) and is read whole once its start is known.
    qint64 pos = size;
    qint64 lineEnd = size;
    while (true) {
        // The start of the file also starts a line. When lineEnd has come down to 0 as well, the
        // file is empty or holds only line feeds, and an empty line is returned, which parseLine
        // refuses.
        if (pos == 0) {
            if (lineEnd == 0)
                return QByteArray();
            break;
        }
        const qint64 blockSize = std::min<qint64>(blockBytes, pos);
        const qint64 start = pos - blockSize;
        if (!device.seek(start)) {
            LOG_BUG("Can't seek to position in file.", pos - blockSize);
            throw RuntimeException(QStringLiteral("Can't seek to position in file."), {}, HERE);
        }
        const QByteArray block = device.read(blockSize);
        if (block.size() != blockSize)
            throw RuntimeException(QStringLiteral("Can't read from file."), {}, HERE);
        pos = start;

        bool found = false;
        for (int i = int(blockSize) - 1; i >= 0; --i) {
            if (block.at(i) != '\n')
                continue;
            const qint64 lineStart = start + i + 1;
            if (lineEnd > lineStart) {
                pos = lineStart;
                found = true;
                break;
            }
            // An empty line: the candidate moves before its line feed.
            lineEnd = start + i;
        }
        if (found)
            break;
        // Stops the backward scan as soon as the candidate is too long, so a huge damaged line is
        // not searched to its start.
        if (lineEnd - pos > maxLineBytes)
            throw lineTooLong();
    }

    const qint64 length = lineEnd - pos;
    // The line start may lie in the block just scanned, where the check inside the loop was not
    // reached.
    if (length > maxLineBytes)
        throw lineTooLong();
    if (!device.seek(pos)) {
        LOG_BUG("Can't seek to position in file.", pos);
        throw RuntimeException(QStringLiteral("Can't seek to position in file."), {}, HERE);
    }
    const QByteArray line = device.read(length);
    if (line.size() != length)
        throw RuntimeException(QStringLiteral("Can't read from file."), {}, HERE);
    return line;
}

QByteArray FileHeadLog::readLastLine(const QString& path) const
{
    QFile file(path);
    if (!file.exists())
        throw RuntimeException(QStringLiteral("File doesn't exist."), {}, HERE);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException(QStringLiteral("Can't open file."), {}, HERE);
    return readLastLine(file);
}

QList<QByteArray> FileHeadLog::readAll(const QString& path) const
{
    QFile file(path);
    if (!file.exists())
        throw RuntimeException(QStringLiteral("File doesn't exist."), {}, HERE);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException(QStringLiteral("Can't open file."), {}, HERE);
    // Line by line, so that an overlong line is never held whole: it gives
    // a null line in its place, which fails to parse.
    QList<QByteArray> lines;
    QByteArray line;
    bool overlong = false;
    while (!file.atEnd()) {
        // The limit leaves room for a line of maxLineBytes and its line feed; a longer line cannot
        // slip through as a valid one.
        QByteArray piece = file.readLine(qint64(maxLineBytes) + 2);
        if (piece.isEmpty())
            break;
        const bool ended = piece.endsWith('\n');
        if (ended)
            piece.chop(1);
        if (!overlong) {
            line += piece;
            if (line.size() > maxLineBytes) {
                overlong = true;
                line.clear();
            }
        }
        // A piece without a line feed is the beginning of a longer line, unless the file ends
        // there: an unterminated last line is still handed on.
        if (!ended && !file.atEnd())
            continue;
        if (overlong)
            lines.append(QByteArray());
        else if (!line.isEmpty())
            lines.append(line);
        line.clear();
        overlong = false;
    }
    return lines;
}

// The caller holds _mutex. An empty head means that there is no file or no readable line in it;
// that outcome is not cached, so the next call looks at the file again.
DeviceHead FileHeadLog::headLocked(const PeerKey& device)
{
    const auto cached = _heads.constFind(device);
    if (cached != _heads.constEnd())
        return cached.value();
    const QString path = filePath(device);
    if (!QFileInfo::exists(path))
        return DeviceHead();
    try {
        const DeviceHead head = parseLine(_key, readLastLine(path));
        _heads.insert(device, head);
        return head;
    } catch (const RuntimeException& e) {
        LOG_ERROR("Getting the latest head from the HeadLog failed.", e.message());
    }
    // The last line does not read (a write cut short, a damaged line): the
    // newest line that does is the latest head recorded, so that an older
    // head offered later is still refused.
    QList<QByteArray> lines;
    try {
        lines = readAll(path);
    } catch (const RuntimeException&) {
        return DeviceHead();
    }
    // Walks from the newest line to the oldest. With lines A, B and a damaged C, the result is B.
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        try {
            if (line->isNull())
                continue;
            const DeviceHead head = parseLine(_key, *line);
            _heads.insert(device, head);
            return head;
        } catch (const RuntimeException&) {
        }
    }
    return DeviceHead();
}

DeviceHead FileHeadLog::head(const PeerKey& device)
{
    QMutexLocker locker(&_mutex);
    return headLocked(device);
}

List<DeviceHead> FileHeadLog::history(const PeerKey& device)
{
    QMutexLocker locker(&_mutex);
    const QString fileName = filePath(device);
    if (!QFileInfo::exists(fileName))
        return {};
    QList<QByteArray> lines;
    try {
        lines = readAll(fileName);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Could not read the HeadLog file.", e.message(), fileName);
        return {};
    }
    List<DeviceHead> newestFirst;
    for (const QByteArray& line : lines) {
        try {
            if (line.isNull())
                throw lineTooLong();
            // The file runs from oldest to newest, so prepending turns lines A, B, C into C, B, A.
            newestFirst.prepend(parseLine(_key, line));
        } catch (const RuntimeException& e) {
            LOG_ERROR("Could not parse HeadLog line.", e.message());
        }
    }
    return newestFirst;
}

Set<DeviceHead> FileHeadLog::deviceHeads()
{
    Set<DeviceHead> result;
    // deviceIds returns a copy and head locks anew for each device, so the result is not one
    // snapshot: an update made during the loop may or may not show.
    for (const PeerKey& device : deviceIds()) {
        const DeviceHead latest = head(device);
        // The file name and the recorded head must agree on the device; otherwise the head would
        // be reported for the wrong one.
        if (latest.deviceId() != device.encode()) {
            LOG_ERROR("DeviceHead device id invalid.", device.toTag());
            continue;
        }
        result.insert(latest);
    }
    return result;
}

bool FileHeadLog::updateHead(const DeviceHead& head)
{
    PeerKey device;
    try {
        device = PublicKey::from(head.deviceId());
    } catch (const RuntimeException& e) {
        throw e.withFrame(QStringLiteral("Can't parse PeerKey from DeviceHead."), {}, HERE);
    }

    // The comparison and the append form one critical section, so that two
    // writers of one device cannot both pass the comparison.
    QMutexLocker locker(&_mutex);
    // With the current head at timestamp 100, a head at 90 is refused, one at 100 with other
    // version ids is appended, and one at 110 with the same version ids is refused as unchanged.
    // False means nothing was written; failures throw.
    const DeviceHead current = headLocked(device);
    if (!current.isEmpty() && head.signature().timestamp() < current.signature().timestamp())
        return false;
    if (!current.isEmpty() && current.deviceId() == head.deviceId() && current.versionIds() == head.versionIds())
        return false;
    if (!head.isValid())
        throw RuntimeException(QStringLiteral("Invalid DeviceHead given."), {}, HERE);

    if (!_dir.exists() && !DurableFile::makeDirectories(_dir.path()).isEmpty())
        throw RuntimeException(QStringLiteral("Could not create headlog path: ") + _dir.path(), {}, HERE);

    const QString path = filePath(device);
    QByteArray line = encodeLine(_key, head);
    line.append('\n');
    // A write cut short earlier left a line without its line feed; the new
    // line must not be glued onto it.
    if (!_endsWhole.contains(device)) {
        QFile existing(path);
        const qint64 size = existing.size();
        if (size > 0 && existing.open(QIODevice::ReadOnly) && existing.seek(size - 1) &&
            existing.read(1) != QByteArray(1, '\n'))
            line.prepend('\n');
    }

    // The line is on the disk (and a new file's name in the directory)
    // before the head counts as recorded.
    const QString error = DurableFile::append(path, line);
    // On failure the next call must read the file again and check its ending again, so both
    // memories of it are dropped. The device counts as known if the file exists.
    if (!error.isEmpty()) {
        // A part of the line may have reached the file: the cached head no
        // longer tells what its last line holds.
        _heads.remove(device);
        _endsWhole.remove(device);
        if (QFileInfo::exists(path))
            _deviceIds.insert(device);
        LOG_ERROR("Could not append to the head log.", error);
        throw RuntimeException(QStringLiteral("Could not append entry to head-log"), {{"error", error}}, HERE);
    }
    _deviceIds.insert(device);
    _endsWhole.insert(device);
    _heads.insert(device, head);
    return true;
}

Set<PeerKey> FileHeadLog::deviceIds() const
{
    QMutexLocker locker(&_mutex);
    return _deviceIds;
}

void FileHeadLog::clear(const PeerKey& device)
{
    QMutexLocker locker(&_mutex);
    const QString path = filePath(device);
    if (!QFileInfo::exists(path))
        throw RuntimeException(QStringLiteral("File does not exist: ") + path, {}, HERE);
    // The file goes first, so that a failed removal leaves the memory state matching it. The
    // cached head must go too, or headLocked would still return it and updateHead would refuse
    // older heads against it.
    if (!QFile::remove(path))
        throw RuntimeException(QStringLiteral("Could not remove: ") + path, {}, HERE);
    _deviceIds.remove(device);
    _heads.remove(device);
    _endsWhole.remove(device);
}

void FileHeadLog::clear()
{
    // Each removal takes the lock by itself. The first one that throws ends the loop and leaves
    // the remaining devices in place.
    for (const PeerKey& device : deviceIds())
        clear(device);
}
