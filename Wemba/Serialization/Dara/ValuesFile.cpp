/*
 * Appends page-aligned, length-prefixed records to one file, reads them back by offset and keeps
 * track of what a sync has covered. A put checks its input, marks the header dirty and pads a torn
 * end of file before it writes, and raises the in-memory size over the new records only once they
 * are written whole. A flush syncs the records, then writes the clean byte and syncs again. A
 * failed sync latches an error that lasts until the file is cut back or replaced. Methods ending
 * in Locked expect the caller to hold the mutex, except during construction; readers take no lock
 * and rely on the atomic size.
 */
#include "Wemba/Serialization/Dara/ValuesFile.h"

#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DurableFile.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Dara {

namespace {

// The byte right after the magic, which is 22 characters long and fills offsets 0 to 21.
constexpr qint64 dirtyByteOffset = 22;

std::uint64_t roundUpToPage(std::uint64_t size)
{
    // Integer division drops the remainder, so 4096 stays 4096 and 4097 becomes (4097 + 4095) /
    // 4096 * 4096 = 8192. Zero stays zero.
    return (size + ValuesFile::pagesize - 1) / ValuesFile::pagesize * ValuesFile::pagesize;
}

// Parts of one gathered write at most (the system's limit, IOV_MAX).
constexpr std::size_t maxPartsPerWrite = 1024;

// Null means the real fdatasync. Atomic, so a hook can be swapped while another thread is syncing.
std::atomic<SyncHook> syncHook{nullptr};

// A failed write's cause: errno, unless the call wrote nothing without one.
int writeError(int error)
{
    // A write call that returns 0 sets no errno; without the fallback the message would carry the
    // text for success.
    return error != 0 ? error : EIO;
}

} // namespace

void setSyncHook(SyncHook hook)
{
    syncHook.store(hook);
}

int syncData(int descriptor)
{
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    if (const SyncHook hook = syncHook.load(std::memory_order_relaxed))
        return hook(descriptor);
    return ::fdatasync(descriptor);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Its length fixes where the dirty byte lies: changing the text to another length breaks
// dirtyByteOffset and the size check in initialize().
const QByteArray ValuesFile::valuesMagic = QByteArrayLiteral("DaraStore-ValuesFile-0");
const QByteArray ValuesFile::valueMagic = QByteArrayLiteral("1234");

std::uint64_t ValuesFile::recordSize(std::uint64_t valueLength)
{
    // Header and value share the pages: a value of 4056 bytes fills one page exactly (4056 + 40 =
    // 4096), one of 4057 bytes takes two.
    return roundUpToPage(valueLength + recordHeaderSize);
}

void ValuesFile::initialize(const QString& path)
{
    const std::map<QString, QString> values{{"path", path}};
    // An existing file is refused rather than overwritten, which is why clear() removes the old
    // one before it calls this.
    if (QFileInfo::exists(path))
        throw RuntimeException("Dara::Store: Could not create values file: File already exists", values, HERE);
    QByteArray page(int(pagesize), '\0');
    const QByteArray header = valuesMagic + 'C';
    // 22 bytes of magic and one dirty byte. Any other sum would put the 'C' somewhere else than
    // dirtyByteOffset.
    if (header.size() != 23)
        throw RuntimeException("Dara::Store: Could not write header to values file: Header is wrong size",
                               {{"header size", QString::number(header.size())}, {"path", path}}, HERE);
    // Replaces as many bytes as it inserts, so the page keeps its length of 4096 and the rest
    // stays zero.
    page.replace(0, header.size(), header);
    // On the disk before anything refers to it; its name is made durable by
    // the caller's sync of the directory.
    const QString error = DurableFile::create(path, page, 0666);
    if (!error.isEmpty())
        throw RuntimeException("Dara::Store: Could not create values file.", {{"path", path}, {"error", error}},
                               HERE);
}

ValuesFile::ValuesFile(const QString& path) : _file(std::make_unique<SeekFile>(path))
{
    // Throws when the file cannot be opened or its header is not accepted; the destructor, and
    // with it the flush, does not run then.
    initialLoad(path);
}

// The mutex is not moved: this object starts with its own, and the other's is not taken. No other
// thread may be using the source during the move.
ValuesFile::ValuesFile(ValuesFile&& other) noexcept
    : _file(std::move(other._file)), _dirty(other._dirty), _loadedDirty(other._loadedDirty),
      _unsynced(other._unsynced), _syncedSize(other._syncedSize), _syncFailed(other._syncFailed),
      _syncError(std::move(other._syncError)), _size(other._size.load())
{
    // The source is left without a file and with a size of 0, so its destructor has nothing to
    // flush and its reads fail in checkRange().
    other._dirty = false;
    other._loadedDirty = false;
    other._unsynced = false;
    other._syncedSize = 0;
    other._syncFailed = false;
    other._size = 0;
}

ValuesFile::~ValuesFile()
{
    // The file is gone after a move, or after a clear() that failed halfway.
    if (!_file)
        return;
    // flush() can throw from the write of the dirty byte, and an exception leaving a destructor
    // would end the process.
    try {
        if (!flush())
            LOG_WARNING("Could not flush values file while closing it", path());
    } catch (const Exception& e) {
        LOG_WARNING("Could not flush values file while closing it: {e.message()}", path(), e.message());
    }
    _file->close();
}

QString ValuesFile::path() const
{
    return _file ? _file->fileName() : QString();
}

// Takes no lock itself: the constructor runs before the object is shared, and clear() already
// holds the mutex, which is not recursive.
void ValuesFile::initialLoad(const QString& path)
{
    const std::map<QString, QString> values{{"path", path}};
    const QFileInfo info(path);
    const qint64 size = info.size();
    // A torn end is only reported here. The next append or clone pads it through
    // alignSizeLocked().
    if (size % qint64(pagesize) != 0) {
        const QString directory = info.absolutePath();
        LOG_WARNING("Valuesfile is not a multiple of pagesize", directory, size);
    }
    // ExistingOnly makes a missing file an error instead of creating an empty one without a
    // header.
    if (!_file->open(QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::ExistingOnly))
        throw RuntimeException("Could not open ValuesFile", values, HERE);
    // The size comes first, since _syncedSize is taken from it.
    refreshSizeLocked();
    // What a load finds counts as on the disk: nothing of this process is
    // pending in it.
    _syncedSize = this->size();
    QByteArray header(int(pagesize), '\0');
    // A file shorter than one page, an empty one included, ends up here because readAt() stops at
    // the end of the file.
    if (readAt(header.data(), pagesize, 0) != pagesize)
        throw RuntimeException("Could not read from ValuesFile", values, HERE);
    if (!header.startsWith(valuesMagic))
        throw RuntimeException("ValuesFile header is corrupt", values, HERE);
    const char dirtyByte = header.at(int(dirtyByteOffset));
    if (dirtyByte == 'C') {
        _dirty = false;
        _loadedDirty = false;
    } else if (dirtyByte == 'D') {
        _dirty = true;
        // Stays set for as long as this file is loaded: setDirtyBitLocked() then does nothing, so
        // no flush can turn the 'D' into a 'C'. Of the methods here, only clear(), with its new
        // file, resets it.
        _loadedDirty = true;
        LOG_WARNING("Store was loaded with dirty byte set.", path);
    } else {
        throw RuntimeException("Unsupported dirty byte value in values header.",
                               {{"path", path}, {"byte", QString::number(int(static_cast<unsigned char>(dirtyByte)))}},
                               HERE);
    }
}

std::uint64_t ValuesFile::size() const
{
    // Pairs with the release store in setSizeLocked(). The size is raised after the write, so a
    // reader that sees the larger size can read the bytes under it.
    return _size.load(std::memory_order_acquire);
}

void ValuesFile::refreshSizeLocked()
{
    struct stat status;
    if (!_file || !_file->isOpen() || ::fstat(_file->handle(), &status) != 0) {
        // With a size of 0, checkRange() refuses every read of at least one byte.
        _size = 0;
        return;
    }
    setSizeLocked(std::uint64_t(status.st_size));
}

void ValuesFile::setSizeLocked(std::uint64_t size)
{
    _size.store(size, std::memory_order_release);
}

// A result below length means failure, with the cause in errno, or with errno untouched when the
// call wrote nothing without an error. Callers that report the cause therefore set errno to 0
// first.
std::uint64_t ValuesFile::writeAt(const char* data, std::uint64_t length, std::uint64_t offset)
{
    std::uint64_t written = 0;
    while (written < length) {
        const ssize_t result = ::pwrite(_file->handle(), data + written, std::size_t(length - written),
                                        off_t(offset + written));
        // A signal came before anything was written, so the same range is tried again.
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        written += std::uint64_t(result);
    }
    return written;
}

// Changes the entries of parts as it goes, so the caller cannot use them for a second attempt.
std::uint64_t ValuesFile::writeGathered(std::vector<iovec>& parts, std::uint64_t offset)
{
    std::uint64_t written = 0;
    std::size_t first = 0;
    while (first < parts.size()) {
        // A longer list is sent in several rounds: 2500 parts take at least three, of 1024, 1024
        // and 452.
        const int count = int(std::min<std::size_t>(parts.size() - first, maxPartsPerWrite));
        const ssize_t result = ::pwritev(_file->handle(), parts.data() + first, count, off_t(offset + written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        written += std::uint64_t(result);
        // Past the parts written whole, and into a part written in part.
        std::size_t done = std::size_t(result);
        // With parts of 40, 100 and 3956 bytes and a result of 90, the first part is skipped and
        // 50 bytes are left over. The second then starts 50 bytes further on with 50 to go, and
        // the next call writes at offset + 90.
        while (first < parts.size() && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (done > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return written;
}

std::uint64_t ValuesFile::readAt(char* data, std::uint64_t length, std::uint64_t offset) const
{
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t result = ::pread(_file->handle(), data + done, std::size_t(length - done), off_t(offset + done));
        if (result < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file. Callers compare the count returned with the one they asked
        // for to notice it.
        if (result <= 0)
            break;
        done += std::uint64_t(result);
    }
    return done;
}

// --- dirty byte and flush ------------------------------------------------------

void ValuesFile::setDirtyBit(bool dirty)
{
    std::lock_guard<std::mutex> lock(_mutex);
    setDirtyBitLocked(dirty);
}

void ValuesFile::setDirtyBitLocked(bool dirty)
{
    // An unchanged state costs no write, so among many puts between two flushes only the first
    // touches the header.
    if (_loadedDirty || dirty == _dirty)
        return;
    const std::map<QString, QString> values{{"path", path()}};
    if (!_file || !_file->isOpen())
        throw RuntimeException("Could not seek to change dirty bit", values, HERE);
    const char byte = dirty ? 'D' : 'C';
    if (writeAt(&byte, 1, dirtyByteOffset) != 1)
        throw RuntimeException("Could not write dirty bit", values, HERE);
    if (!_file->flush())
        throw RuntimeException("Could not flush dirty bit to disk", values, HERE);
    // Set only after the write went through: after a failure the old state stands and the next
    // call tries again.
    _dirty = dirty;
}

bool ValuesFile::flush()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return flushLocked();
}

bool ValuesFile::flushLocked()
{
    // After a failed sync no later one can vouch for the bytes it covered.
    if (_syncFailed)
        return false;
    // A closed file counts as a failed flush but does not latch _syncFailed, as no sync was
    // attempted.
    if (!_file || !_file->isOpen() || !_file->flush())
        return false;
    // The records must be on the disk before the header says they are clean.
    // A file written to since its last sync (or loaded dirty) is synced.
    if ((_unsynced || _dirty) && syncData(_file->handle()) != 0) {
        syncFailedLocked(errno);
        return false;
    }
    // From here the records are on the disk. The size is noted before the header is touched, and
    // writing the dirty byte does not change it.
    _unsynced = false;
    _syncedSize = size();
    // A file loaded dirty keeps its 'D', and with _dirty still set each later flush syncs it
    // again.
    if (_dirty && !_loadedDirty) {
        setDirtyBitLocked(false);
        // The clean byte needs a sync of its own. If that fails, _dirty is already false, but
        // _syncFailed makes later flushes fail all the same.
        if (syncData(_file->handle()) != 0) {
            syncFailedLocked(errno);
            return false;
        }
    }
    return true;
}

void ValuesFile::syncFailedLocked(int error)
{
    // Not reset by any later flush; only recover() and clear() take it back.
    _syncFailed = true;
    _syncError = errorText(writeError(error));
    LOG_WARNING("Could not sync values file {path()}: {_syncError}", path(), _syncError);
}

std::uint64_t ValuesFile::syncedSize() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _syncedSize;
}

bool ValuesFile::syncFailed() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _syncFailed;
}

QString ValuesFile::syncError() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _syncError;
}

// The state flags change only after the last step has succeeded, so a failed sync stays on record
// when recovery stops halfway. The error pointer must not be null, since each failure writes
// through it.
bool ValuesFile::recover(QString* error)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const QString name = path();
    const auto fail = [&](const QString& what, int code) {
        *error = what + QStringLiteral(": ") + errorText(writeError(code));
        LOG_WARNING("Could not recover the values file after a failed sync", name, *error);
        return false;
    };
    // After a failed clear() there is not even a file name left to open again.
    if (!_file)
        return fail(QStringLiteral("the values file is not open"), EBADF);
    // Nothing written since the last good sync: nothing to drop.
    if (!_syncFailed && !_unsynced && size() == _syncedSize && _file->isOpen())
        return true;
    // Skipped when an earlier attempt closed the file and could not open it again: the cut was
    // already made and synced then.
    if (_file->isOpen()) {
        // The bytes past the last good sync may or may not be on the disk:
        // they go, and the cut is made durable.
        if (::ftruncate(_file->handle(), off_t(_syncedSize)) != 0)
            return fail(QStringLiteral("could not cut the values file back"), errno);
        if (syncData(_file->handle()) != 0)
            return fail(QStringLiteral("could not sync the values file"), errno);
        _file->close();
    }
    // A descriptor of its own, and the file as the disk now has it: the
    // header and the size that the last good sync left.
    if (!_file->open(QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::ExistingOnly))
        return fail(QStringLiteral("could not open the values file again"), EIO);
    refreshSizeLocked();
    // Both tests matter: the file may have changed while it was closed, and a torn file that was
    // loaded and never padded has a synced size off the page boundary.
    if (size() != _syncedSize || size() % pagesize != 0)
        return fail(QStringLiteral("the values file's size is not the one last synced (%1 bytes, %2 expected)")
                        .arg(size())
                        .arg(_syncedSize),
                    EIO);
    QByteArray header(int(pagesize), '\0');
    if (readAt(header.data(), pagesize, 0) != pagesize || !header.startsWith(valuesMagic))
        return fail(QStringLiteral("the values file's header does not read back"), EIO);
    // The header's dirty byte is written again: a failed sync may have
    // covered it too.
    const char byte = _loadedDirty ? 'D' : 'C';
    if (writeAt(&byte, 1, dirtyByteOffset) != 1)
        return fail(QStringLiteral("could not write the dirty byte"), errno);
    if (syncData(_file->handle()) != 0)
        return fail(QStringLiteral("could not sync the values file"), errno);
    // Matches the byte just written, so the next put writes 'D' again unless the file was loaded
    // dirty.
    _dirty = _loadedDirty;
    _unsynced = false;
    _syncFailed = false;
    _syncError.clear();
    LOG_INFO("Recovered the values file after a failed sync", name, _syncedSize);
    return true;
}

// --- appends -------------------------------------------------------------------

void ValuesFile::checkPut(const Key& key, const QByteArray& value)
{
    // Checked before anything is written, so a refused value leaves the file and its dirty byte as
    // they were.
    if (value.isEmpty())
        throw RuntimeException("Dara::Store: Could not put empty value.", {}, HERE);
    // The all-zero key marks an empty index slot: its value could never be read.
    if (key.isNull())
        throw RuntimeException("Dara::Store: Could not put the all-zero key.", {}, HERE);
}

void ValuesFile::appendRecord(QByteArray& out, const Key& key, const QByteArray& value)
{
    const std::uint64_t length = std::uint64_t(value.size());
    // The record is measured from here, so out may already hold other bytes.
    const int start = out.size();
    out.append(valueMagic);
    out.append(reinterpret_cast<const char*>(key.data()), Key::size);
    // The length goes out with its highest byte first: 300 is 0x012C and becomes 00 00 01 2C.
    // cloneValue() reads it back in the same order.
    out.append(char((length >> 24) & 0xff));
    out.append(char((length >> 16) & 0xff));
    out.append(char((length >> 8) & 0xff));
    out.append(char(length & 0xff));
    out.append(value);
    // For a value of 300 bytes, 340 are written so far and recordSize() gives 4096, so 3756 zeros
    // follow.
    out.append(int(recordSize(length) - std::uint64_t(out.size() - start)), '\0');
}

// Keeps each new record on a page boundary after a torn write: a size of 5000 grows to 8192.
void ValuesFile::alignSizeLocked(bool warnOnFailure)
{
    const std::uint64_t size = this->size();
    if (size % pagesize == 0)
        return;
    LOG_WARNING("Values filesize is not a multiple of the pagesize", pagesize, size);
    // Set before the resize, so the next flush syncs whether or not the resize worked.
    _unsynced = true;
    if (_file->resize(qint64(roundUpToPage(size))))
        setSizeLocked(roundUpToPage(size));
    else {
        if (warnOnFailure)
            LOG_WARNING("Could not resize valuesfile to a multiple of the pagesize", path(), size);
        // After a failed resize the real size is unknown, so it is asked for again.
        refreshSizeLocked();
    }
}

std::uint64_t ValuesFile::put(const Key& key, const QByteArray& value)
{
    checkPut(key, value);
    // The record is built before the lock is taken, so copying a large value does not hold up
    // other writers.
    QByteArray bytes;
    bytes.reserve(int(recordSize(std::uint64_t(value.size()))));
    appendRecord(bytes, key, value);
    std::lock_guard<std::mutex> lock(_mutex);
    setDirtyBitLocked(true);
    // Taken before the padding, so a failed write also takes the padding back.
    const std::uint64_t before = size();
    alignSizeLocked(false);
    const std::uint64_t offset = size();
    _unsynced = true;
    errno = 0;
    if (writeAt(bytes.constData(), std::uint64_t(bytes.size()), offset) == std::uint64_t(bytes.size())) {
        // Readers learn of the record only now, so none can reach one that is half written.
        setSizeLocked(offset + std::uint64_t(bytes.size()));
        return offset;
    }
    // The text is fetched before the resize below, which may change errno.
    const QString cause = errorText(writeError(errno));
    const std::map<QString, QString> values{{"path", path()}, {"offset", QString::number(offset)}, {"error", cause}};
    // Decides between the two errors: the file is back at its old size, or part of the record may
    // still be in it.
    const bool restored = _file->resize(qint64(before));
    refreshSizeLocked();
    if (restored)
        throw RuntimeException("Dara::Store: Could not write value to values file: " + cause, values, HERE);
    throw RuntimeException("Dara::Store: Partial write into values file: " + cause, values, HERE);
}

std::list<std::uint64_t> ValuesFile::put(const std::list<std::shared_ptr<PutQueueEntry>>& entries)
{
    // The whole batch is checked before the lock: one bad entry refuses all of it, with nothing
    // written.
    for (const auto& entry : entries)
        checkPut(entry->key, entry->value);

    std::lock_guard<std::mutex> lock(_mutex);
    const std::uint64_t before = size();
    alignSizeLocked(true);
    const std::uint64_t base = size();

    // The records are gathered from their parts, not copied into one buffer:
    // each record's header, its value where it is, and zeros up to its page
    // boundary.
    static const char zeros[pagesize] = {};
    std::list<std::uint64_t> offsets;
    // Sized once for all records. The parts point into this buffer, so it must not grow before the
    // write is done.
    std::vector<char> headers(entries.size() * recordHeaderSize);
    std::vector<iovec> parts;
    parts.reserve(entries.size() * 3);
    std::uint64_t total = 0;
    char* header = headers.data();
    for (const auto& entry : entries) {
        const std::uint64_t length = std::uint64_t(entry->value.size());
        // With base 8192 and values of 100 and 5000 bytes, the records take 4096 and 8192 bytes.
        // The offsets are 8192 and 12288, and the file ends at 20480.
        offsets.push_back(base + total);
        std::memcpy(header, valueMagic.constData(), 4);
        std::memcpy(header + 4, entry->key.data(), Key::size);
        header[36] = char((length >> 24) & 0xff);
        header[37] = char((length >> 16) & 0xff);
        header[38] = char((length >> 8) & 0xff);
        header[39] = char(length & 0xff);
        parts.push_back(iovec{header, std::size_t(recordHeaderSize)});
        // Points at the entry's own bytes, so the entries must stay unchanged until the write
        // returns. The const_cast is there because iovec has no const form; pwritev only reads
        // from it.
        parts.push_back(iovec{const_cast<char*>(entry->value.constData()), std::size_t(length)});
        // At most 4095 bytes, so the one page of zeros is enough for any record. A value of 4056
        // bytes needs none.
        const std::uint64_t padding = recordSize(length) - recordHeaderSize - length;
        if (padding > 0)
            parts.push_back(iovec{const_cast<char*>(zeros), std::size_t(padding)});
        header += recordHeaderSize;
        total += recordSize(length);
    }

    setDirtyBitLocked(true);
    // An empty batch still pads a torn file and sets the dirty byte, but writes no record.
    if (entries.empty())
        return offsets;
    _unsynced = true;
    errno = 0;
    // All or nothing for readers: the size moves over the whole batch at once, so none of its
    // records can be read after a partial write.
    if (writeGathered(parts, base) == total) {
        setSizeLocked(base + total);
        return offsets;
    }
    const QString cause = errorText(writeError(errno));
    const std::map<QString, QString> values{{"path", path()}, {"offset", QString::number(base)}, {"error", cause}};
    const bool restored = _file->resize(qint64(before));
    refreshSizeLocked();
    if (restored)
        throw RuntimeException("Dara::Store: Could not write value batch to values file: " + cause, values, HERE);
    throw RuntimeException("Dara::Store: Partial write into values file: " + cause, values, HERE);
}

// --- reads, removal, copies ----------------------------------------------------

void ValuesFile::checkRange(std::uint64_t offset, std::uint64_t length) const
{
    // Read once, so both tests below and the error text use the same size even while another
    // thread appends.
    const std::uint64_t fileSize = size();
    // Built only for a failure: a read that succeeds spends nothing on it.
    const auto values = [&] {
        return std::map<QString, QString>{{"path", path()},
                                          {"offset", QString::number(offset)},
                                          {"length", QString::number(length)},
                                          {"size", QString::number(fileSize)}};
    };
    // An offset equal to the size passes here and then allows only a length of 0. This test must
    // come first: it keeps fileSize - offset below from wrapping around.
    if (!_file || !_file->isOpen() || offset > fileSize)
        throw RuntimeException("Dara::Store: Could not seek() in values file.", values(), HERE);
    // A length from a damaged keys file must not make us allocate beyond the file.
    if (length > fileSize - offset || length > std::uint64_t(std::numeric_limits<int>::max()))
        throw RuntimeException("Dara::Store: Could not read() from values file.", values(), HERE);
}

QByteArray ValuesFile::read(std::uint64_t offset, std::uint64_t length) const
{
    checkRange(offset, length);
    // Left unfilled to save a pass over the memory; the bytes are either all read or the result is
    // dropped by the throw.
    QByteArray result(int(length), Qt::Uninitialized);
    if (readAt(result.data(), length, offset) != length)
        throw RuntimeException("Dara::Store: Could not read() from values file.",
                               {{"path", path()}, {"offset", QString::number(offset)}}, HERE);
    return result;
}

// The header buffer must have room for recordHeaderSize (40) bytes. Magic, key and stored length
// are not compared here; the caller gets them in header to do so.
QByteArray ValuesFile::readRecord(std::uint64_t offset, std::uint32_t valueLength, char* header) const
{
    checkRange(offset, recordHeaderSize + valueLength);
    QByteArray value(int(valueLength), Qt::Uninitialized);
    iovec parts[2] = {{header, std::size_t(recordHeaderSize)}, {value.data(), std::size_t(valueLength)}};
    const std::uint64_t total = recordHeaderSize + valueLength;
    std::uint64_t done = 0;
    while (done < total) {
        ssize_t result;
        // Only the first call fills both parts. For a value of 100 bytes, a first result of 30
        // leaves 10 header bytes to read at header + 30, then the value from its start. A first
        // result of 90 continues at byte 50 of the value.
        if (done == 0)
            result = ::preadv(_file->handle(), parts, 2, off_t(offset));
        else if (done < recordHeaderSize)
            result = ::pread(_file->handle(), header + done, std::size_t(recordHeaderSize - done),
                             off_t(offset + done));
        else
            result = ::pread(_file->handle(), value.data() + (done - recordHeaderSize), std::size_t(total - done),
                             off_t(offset + done));
        if (result < 0 && errno == EINTR)
            continue;
        // Zero here means that the file ends before the size kept in memory.
        if (result <= 0)
            throw RuntimeException("Dara::Store: Could not read() from values file.",
                                   {{"path", path()}, {"offset", QString::number(offset)}}, HERE);
        done += std::uint64_t(result);
    }
    return value;
}

// Wipes magic, key and length, which all lie in the record's first page. Further pages of a longer
// record keep their bytes, and the file does not shrink.
void ValuesFile::remove(std::uint64_t offset)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const std::map<QString, QString> values{{"path", path()}, {"offset", QString::number(offset)}};
    // The header page is never a record.
    if (!_file || !_file->isOpen() || offset < pagesize || offset >= size())
        throw RuntimeException("Could not seek to removal position in ValuesFile", values, HERE);
    const QByteArray zeros(int(pagesize), '\0');
    _unsynced = true;
    if (writeAt(zeros.constData(), pagesize, offset) != pagesize)
        throw RuntimeException("Could not zero out page in ValuesFile", values, HERE);
}

std::uint64_t ValuesFile::cloneValue(ValuesFile& source, const Index::Entry& entry)
{
    // The padding is copied too, so the end of this file stays on a page boundary.
    const std::uint64_t copyLength = recordSize(entry.length());
    const std::uint64_t sourceSize = source.size();
    std::map<QString, QString> values{{"path", path()},
                                      {"source", source.path()},
                                      {"offset", QString::number(entry.offset())},
                                      {"length", QString::number(entry.length())},
                                      {"source size", QString::number(sourceSize)}};
    // The entry comes from a keys file: it must name a whole record inside the source.
    if (entry.isEmpty() || entry.offset() < pagesize || entry.offset() % pagesize != 0
        || entry.offset() > sourceSize || copyLength > sourceSize - entry.offset())
        throw RuntimeException("ValuesFile::cloneValue(): entry lies outside the source values file", values,
                               HERE);
    // The source's mutex is not taken here, so two files cloning from each other cannot block one
    // another.
    const QByteArray header = source.read(entry.offset(), recordHeaderSize);
    // The casts to unsigned char matter where char is signed: a byte of 0xC8 (200) would otherwise
    // widen to 0xFFFFFFC8 and spoil the higher bytes.
    const std::uint32_t storedLength = (std::uint32_t(static_cast<unsigned char>(header[36])) << 24)
                                       | (std::uint32_t(static_cast<unsigned char>(header[37])) << 16)
                                       | (std::uint32_t(static_cast<unsigned char>(header[38])) << 8)
                                       | std::uint32_t(static_cast<unsigned char>(header[39]));
    // The entry and the record must agree on key and length, so an entry pointing at a wiped or
    // different record is refused before anything is copied.
    if (!header.startsWith(valueMagic)
        || std::memcmp(header.constData() + valueMagic.size(), entry.key().data(), Key::size) != 0
        || storedLength != entry.length())
        throw RuntimeException("ValuesFile::cloneValue(): source record does not match its entry", values, HERE);

    std::lock_guard<std::mutex> lock(_mutex);
    alignSizeLocked(false);
    const std::uint64_t outputOffset = size();
    _unsynced = true;
    const std::uint64_t bytesCopied =
        _file->copyFileRange(*source._file, entry.offset(), outputOffset, std::size_t(copyLength));
    if (bytesCopied >= copyLength) {
        setSizeLocked(outputOffset + bytesCopied);
        return outputOffset;
    }
    const std::uint64_t sourceEntryOffset = entry.offset();
    _log->log(Severity::Error, QStringLiteral("ValuesFile::cloneValue(): could not clone everything"),
              __PRETTY_FUNCTION__, __LINE__,
              {{"bytesCopied", QVariant::fromValue(bytesCopied)},
               {"copyLength", QVariant::fromValue(copyLength)},
               {"sourceEntry.offset()", QVariant::fromValue(sourceEntryOffset)},
               {"outputOffset", QVariant::fromValue(outputOffset)}});
    // Drops the part that was copied. Padding added by alignSizeLocked() stays, since outputOffset
    // was taken after it.
    if (!_file->resize(qint64(outputOffset)))
        LOG_ERROR("ValuesFile::cloneValue(): could not resize ValuesFile back to original size", outputOffset);
    refreshSizeLocked();
    throw RuntimeException("ValuesFile::cloneValue(): could not clone everything", values, HERE);
}

void ValuesFile::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The name must be kept before the file object goes, because path() is empty without it.
    const QString name = path();
    _size = 0;
    // When a later step throws, the object is left without a file: reads fail, flush() returns
    // false and the destructor does nothing.
    _file.reset();
    if (!QFile::remove(name))
        throw RuntimeException("ValuesFile could not be cleared", {{"path", name}}, HERE);
    initialize(name);
    _file = std::make_unique<SeekFile>(name);
    _dirty = false;
    _loadedDirty = false;
    _unsynced = false;
    _syncFailed = false;
    _syncError.clear();
    // Opens the new file and sets the size and _syncedSize from it, one header page of 4096 bytes.
    initialLoad(name);
}

} // namespace Dara
