/*
 * Keeps a hash table on disk that maps keys to value locations: a header page followed by a
 * power-of-two number of pages, where a key's top bits choose its page and any slot of that page
 * may hold it. Lookups read a shared read-only mapping, while changes go into the same file by
 * pwrite and show up through that mapping. A batch insert does not grow the table, so room has to
 * be made with prepare() beforehand. Growth writes a doubled file beside the current one and swaps
 * it in by renames. One mutex guards the file, the mapping and the sync flags.
 */
#include "Wemba/Serialization/Dara/Index.h"

#include "Wemba/Serialization/Dara/ValuesFile.h"

#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/Utilities.h"

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <cerrno>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Dara {

namespace {

// Keeps the compiler from reordering the stores to a mapped entry, so that
// the length, which makes an entry valid, is written last.
inline void storeBarrier()
{
    // This restrains the compiler alone and emits no fence instruction, so it gives no ordering
    // between processors.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

QByteArray bigEndian64(std::uint64_t value)
{
    QByteArray bytes(8, '\0');
    // Fills from the last byte backwards, so the lowest eight bits land at the end: 258 becomes
    // six zero bytes, then 1, then 2.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = char(value & 0xff);
        value >>= 8;
    }
    return bytes;
}

std::uint64_t fromBigEndian64(const char* bytes)
{
    std::uint64_t value = 0;
    // The cast to unsigned matters: a plain char of 0x80 or more could be sign-extended and set
    // all the higher bits of the result.
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The largest page count of the shift table.
constexpr std::uint64_t maxPageBits = 30;
constexpr std::uint64_t maxPageCount = std::uint64_t(1) << maxPageBits;
// An index may always grow to this many pages (a 4 MiB keys file); beyond it
// only while it keeps at least one key per this many slots.
constexpr std::uint64_t minimumPageLimit = 1024;
constexpr std::uint64_t minimumLoadDivisor = 16;

const QString insertFailedMessage = QStringLiteral("Could not insert new Index::Entry into Index::Page");
const QString writeFailedMessage = QStringLiteral("Could not write to the keys file");

// Pages written by one pwritev at most.
constexpr std::size_t maxPagesPerWrite = 1024;
// The old pages a doubling rebuilds in memory at a time.
constexpr std::uint64_t doublingChunkPages = 1024;

// Writes all bytes at offset; returns 0 or the errno of the failure.
int writeAll(int fd, const unsigned char* data, std::uint64_t length, std::uint64_t offset)
{
    std::uint64_t written = 0;
    while (written < length) {
        const ssize_t result = ::pwrite(fd, data + written, std::size_t(length - written), off_t(offset + written));
        // A signal may interrupt the call before anything was written; the same range is simply
        // tried again.
        if (result < 0 && errno == EINTR)
            continue;
        // A result of zero is turned into EIO, because going round again without progress could
        // loop forever.
        if (result <= 0)
            return result < 0 ? errno : EIO;
        written += std::uint64_t(result);
    }
    return 0;
}

// Refuses what would make an entry that reads as empty: the value would be
// stored and then never found.
std::optional<RuntimeException> checkInsertion(const Key& key, std::uint64_t offset, std::uint32_t length)
{
    if (key.isNull())
        return RuntimeException(insertFailedMessage + ": The all-zero key cannot be stored", {}, HERE);
    // An offset above maxOffset would lose its high bits when update() packs it with the file id,
    // and the entry would then point at a different place.
    if (offset == 0 || length == 0 || offset > Index::maxOffset)
        return RuntimeException(insertFailedMessage + ": Invalid value location",
                                {{"offset", QString::number(offset)}, {"length", QString::number(length)}}, HERE);
    return std::nullopt;
}

} // namespace

// A keys file begins with these bytes, followed by the whole file's size in eight big-endian
// bytes; the rest of the first page stays zero.
const QByteArray Index::keysMagic = QByteArrayLiteral("DaraStore-KeysFile-0");

// --- Entry -------------------------------------------------------------------

Index::Entry::Entry() : _location(0), _length(0)
{
    std::memset(_key, 0, sizeof(_key));
}

Key Index::Entry::key() const
{
    return Key::fromRaw(_key);
}

std::uint64_t Index::Entry::offset() const
{
    return _location & maxOffset;
}

std::uint8_t Index::Entry::fileId() const
{
    return std::uint8_t(_location >> 56);
}

std::uint32_t Index::Entry::length() const
{
    return _length;
}

bool Index::Entry::isEmpty() const
{
    // One missing part is enough to make an entry empty, so an entry caught halfway through
    // update() or clear() reads as absent rather than as a wrong location.
    if (_length == 0 || _location == 0)
        return true;
    std::uint64_t words[4];
    std::memcpy(words, _key, sizeof(words));
    return (words[0] | words[1] | words[2] | words[3]) == 0;
}

bool Index::Entry::holds(const Key& key) const
{
    // Compares the key bytes alone. A slot whose length was zeroed can still match here, which is
    // why callers also test isEmpty() or the location and length.
    return std::memcmp(_key, key.data(), Key::size) == 0;
}

void Index::Entry::update(const Key& key, std::uint64_t offset, std::uint8_t fileId, std::uint32_t length)
{
    // The entry is made invalid before its key changes, so at no step does a new key appear
    // together with the old location and length.
    _length = 0;
    storeBarrier();
    std::memcpy(_key, key.data(), Key::size);
    storeBarrier();
    // The file id takes the top byte and the offset the bits below it: file 2 at offset 100 is
    // stored as 2 * 2^56 + 100, and fileId() and offset() take it apart again.
    _location = (offset & maxOffset) | (std::uint64_t(fileId) << 56);
    storeBarrier();
    _length = length;
}

void Index::Entry::moveValue(std::uint64_t offset, std::uint8_t fileId)
{
    // The length stays as it was, since a moved value keeps its size. The offset is not masked
    // here, so it must already be at most maxOffset, or it would spill into the file id.
    _location = offset | (std::uint64_t(fileId) << 56);
}

void Index::Entry::clear()
{
    // The length goes first for the same reason as in update(): from that store on the slot counts
    // as empty, whatever the other fields still hold.
    _length = 0;
    storeBarrier();
    _location = 0;
    storeBarrier();
    std::memset(_key, 0, sizeof(_key));
}

// --- Page --------------------------------------------------------------------

Index::Page::Page(unsigned char* data) : _data(data) {}

Index::Entry& Index::Page::slot(int index) const
{
    // Entries are used in place, without decoding. The reference is writable by type, but over a
    // page of the mapping it may only be read, because that memory is mapped read-only and a store
    // to it would fault; changes are made on copies.
    return *reinterpret_cast<Entry*>(_data + index * entrySize);
}

std::pair<bool, bool> Index::Page::prepare(const Key& key) const
{
    bool found = false;
    bool free = false;
    // Stops as soon as both answers are known. A full page that holds the key yields {true,
    // false}, and a full page without it yields {false, false}, the one case in which
    // Index::prepare() grows the table.
    for (int i = 0; i < entriesPerPage && !(found && free); ++i) {
        const Entry& entry = slot(i);
        if (entry.isEmpty())
            free = true;
        else if (entry.holds(key))
            found = true;
    }
    return {found, free};
}

int Index::Page::insert(const Key& key, std::uint64_t offset, std::uint8_t fileId, std::uint32_t length) const
{
    // Fills the first empty slot and returns its number, from which the batch insert works out the
    // range of slots to write. When it throws, the page is unchanged.
    for (int i = 0; i < entriesPerPage; ++i) {
        Entry& entry = slot(i);
        if (entry.isEmpty()) {
            entry.update(key, offset, fileId, length);
            return i;
        }
        if (entry.holds(key))
            throw RuntimeException(insertFailedMessage + ": Key already present", {}, HERE);
    }
    throw RuntimeException(insertFailedMessage, {}, HERE);
}

int Index::Page::freeSlotCount() const
{
    // Slots are counted one by one because removals leave holes anywhere in a page; there is no
    // fill mark to read instead.
    int count = 0;
    for (int i = 0; i < entriesPerPage; ++i)
        if (slot(i).isEmpty())
            ++count;
    return count;
}

void Index::Page::moveValue(const Key& key, std::uint64_t offset, std::uint8_t fileId) const
{
    for (int i = 0; i < entriesPerPage; ++i) {
        Entry& entry = slot(i);
        if (entry.holds(key) && !entry.isEmpty()) {
            entry.moveValue(offset, fileId);
            return;
        }
    }
    throw RuntimeException("Could not move Entry: Entry not found", {}, HERE);
}

// --- Index: files ------------------------------------------------------------

void Index::initialize(const QString& path, std::uint64_t dataSize)
{
    const std::map<QString, QString> values{{"path", path}};
    if (QFileInfo::exists(path))
        throw RuntimeException("Dara::Index: keysfile already exists", values, HERE);
    // NewOnly makes the open itself fail if the file appeared after the check above, so an
    // existing index is not overwritten.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw RuntimeException("Dara::Index: Could not create keysfile: " + path, values, HERE);

    // The header page comes on top of the data: an index of 4 pages of 4096 bytes makes a file of
    // 5 pages, 20480 bytes. The zeros are written out in pieces of at most 1 MiB, and a zeroed
    // page is a page of empty entries.
    const std::uint64_t total = dataSize + pageSize;
    const QByteArray zeros(int(std::min<std::uint64_t>(total, 1 << 20)), '\0');
    std::uint64_t written = 0;
    while (written < total) {
        const qint64 chunk = qint64(std::min<std::uint64_t>(total - written, std::uint64_t(zeros.size())));
        const qint64 result = file.write(zeros.constData(), chunk);
        if (result != chunk)
            throw RuntimeException("Dara::Index: Could not write to keysfile", values, HERE);
        written += std::uint64_t(result);
    }
    if (!file.flush() || std::uint64_t(file.size()) != total)
        throw RuntimeException("Dara::Index: keysfile is not the correct size.", values, HERE);
    if (!file.seek(0))
        throw RuntimeException("Dara::Index: Could not seek in keysfile", values, HERE);
    // The header is written last. If filling the file fails, what remains has no magic at its
    // start, and the constructor refuses to open it.
    const QByteArray size = bigEndian64(total);
    if (size.size() != 8)
        throw RuntimeException("Dara::Index: encoded size is of wrong size", values, HERE);
    const QByteArray header = keysMagic + size;
    if (file.write(header) != header.size() || !file.flush())
        throw RuntimeException("Dara::Index: Could not write header to keysfile", values, HERE);
    // On the disk before anything refers to it; its name is made durable by
    // the caller's sync of the directory (or by the rename that puts it in place).
    if (::fsync(file.handle()) != 0)
        throw RuntimeException("Dara::Index: Could not sync keysfile",
                               {{"path", path}, {"error", QString::fromLocal8Bit(std::strerror(errno))}}, HERE);
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw RuntimeException("Dara::Index: Could not close keysfile", values, HERE);
}

void Index::initialize(const QString& path)
{
    initialize(path, defaultDataSize);
}

Index::Index(const QString& path)
{
    // The table starts at two pages, since a single page would need zero bits and pageFor() would
    // then shift a 64-bit value by 64, which C++ leaves undefined.
    for (std::uint64_t bits = 1; bits <= 30; ++bits)
        _pageBits[std::uint64_t(1) << bits] = bits;
    _file = std::make_unique<QFile>(path);
    const std::map<QString, QString> values{{"path", path}};

    // doubleIndex() leaves this state when it ends between its two renames: the current file is
    // already called .old and the new one still .new. The .new file was synced before the first
    // rename, so it is complete and can take the place of the missing one.
    if (!QFileInfo::exists(path)) {
        const QString newPath = path + ".new";
        const QString oldPath = path + ".old";
        if (!QFileInfo::exists(newPath))
            throw RuntimeException("Keysfile does not exist: " + path, values, HERE);
        if (!QFile::rename(newPath, path))
            throw RuntimeException("Could not move new index file into proper location: " + path, values, HERE);
        // Without this sync a crash could undo the rename after the .old file is gone and entries
        // have been added under the new name.
        const QString synced = DurableFile::syncDirectory(QFileInfo(path).absolutePath());
        if (!synced.isEmpty())
            throw RuntimeException("Could not sync the directory of the restored index", {{"path", path}, {"error", synced}},
                                   HERE);
        _log->log(Severity::Warning, QStringLiteral("Restored .new index from %1").arg(path), __PRETTY_FUNCTION__,
                  __LINE__, {});
        // The restored file holds all entries of the .old one. Failing to remove it is only
        // logged, because the next doubling clears it away before it needs the name.
        if (QFileInfo::exists(oldPath)) {
            if (QFile::remove(oldPath))
                _log->log(Severity::Warning, QStringLiteral("Removed .old index from %1").arg(path),
                          __PRETTY_FUNCTION__, __LINE__, {});
            else
                _log->log(Severity::Warning, QStringLiteral("Could not remove .old index from %1").arg(path),
                          __PRETTY_FUNCTION__, __LINE__, {});
        }
    }

    const std::uint64_t size = std::uint64_t(QFileInfo(path).size());
    if (size < pageSize)
        throw RuntimeException("Keysfile is too small", {}, HERE);
    if (size % pageSize != 0)
        LOG_WARNING("Keysfile is not a multiple of 4kb", path, size);
    // Bytes can be tested in place of pages because the page size is itself a power of two: two
    // pages give 8192, which passes just as 2 does. This only logs; the page count is enforced
    // after mapping.
    if (size % pageSize != 0 || !isPowerOfTwo(size - pageSize))
        LOG_WARNING("Keysfile index size is not a power of two pages", path, size);

    if (!_file->open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        throw RuntimeException("Could not open KeysFile", values, HERE);
    const QByteArray header = _file->read(qint64(pageSize));
    if (std::uint64_t(header.size()) != pageSize)
        throw RuntimeException("Could not read Dara index header", {}, HERE);
    if (!header.startsWith(keysMagic))
        throw RuntimeException("KeysFile header is corrupt", values, HERE);
    // The header records the size the file was created with, so a file that was cut short or has
    // grown since is refused before any of it is mapped.
    if (fromBigEndian64(header.constData() + keysMagic.size()) != size)
        throw RuntimeException("KeysFile header size does not match actual file size", values, HERE);
    // Read-only: changes go into the file by pwrite (see writeData).
    void* data = size > pageSize ? ::mmap(nullptr, std::size_t(size - pageSize), PROT_READ, MAP_SHARED,
                                          _file->handle(), off_t(pageSize))
                                 : MAP_FAILED;
    // A file with a header and no pages also arrives here, as mmap refuses a zero length.
    if (data == MAP_FAILED)
        throw RuntimeException("KeysFile could not be mapped into memory ", values, HERE);
    _indexData = static_cast<unsigned char*>(data);
    _indexPageCount = (size - pageSize) / pageSize;
    // The destructor does not run for an object whose constructor throws, so the mapping has to be
    // released here by hand.
    if (!isPowerOfTwo(_indexPageCount)) {
        ::munmap(_indexData, std::size_t(size - pageSize));
        _indexData = nullptr;
        _indexPageCount = 0;
        throw RuntimeException("KeysFile size is not a power of two ", values, HERE);
    }
}

Index::~Index()
{
    std::lock_guard<std::mutex> lock(_mutex);
    closeLocked();
}

void Index::closeLocked()
{
    // Syncs what is still unsynced, then unmaps and closes; the result of the sync is not
    // reported. The flush has to precede close(), since flushLocked() does nothing on a closed
    // file. Clearing the pointer makes a second call harmless, which matters to the temporaries
    // that take over a closed state through swap().
    if (!_file)
        return;
    if (_indexData) {
        flushLocked(true);
        ::munmap(_indexData, std::size_t(_indexPageCount * pageSize));
    }
    _indexData = nullptr;
    _indexPageCount = 0;
    _file->close();
}

void Index::swap(Index& other)
{
    // Exchanges everything tied to the file but not the mutex: the caller keeps holding its own
    // lock while the other index is a local object no other thread can reach. The sync flags
    // travel with the file they describe.
    std::swap(_file, other._file);
    std::swap(_indexData, other._indexData);
    std::swap(_indexPageCount, other._indexPageCount);
    std::swap(_changesSinceFlush, other._changesSinceFlush);
    std::swap(_unsynced, other._unsynced);
    std::swap(_syncFailed, other._syncFailed);
    std::swap(_syncError, other._syncError);
}

bool Index::flush()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return flushLocked(true);
}

bool Index::flushLocked(bool wait)
{
    if (!_file || !_file->isOpen())
        return false;
    // Without wait this only passes buffered bytes to the operating system. Durability needs wait,
    // and then the sync is skipped if nothing was written since the last successful one.
    bool ok = _file->flush();
    // After a failed sync no later one can vouch for the pages it covered.
    if (wait && _syncFailed)
        return false;
    if (wait && _unsynced) {
        if (syncData(_file->handle()) == 0) {
            _unsynced = false;
        } else {
            // The flag sticks: each later waiting flush returns false until recover() has written
            // all pages again and synced them.
            _syncFailed = true;
            _syncError = errorText(errno);
            LOG_WARNING("Could not sync the keys file: {_syncError}", _syncError);
            ok = false;
        }
    }
    return ok;
}

QString Index::syncError() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _syncError;
}

std::size_t Index::dropEntriesFrom(const std::map<std::uint8_t, std::uint64_t>& limits)
{
    // Clears entries that begin at or past the limit set for their value file; files without a
    // limit keep all of theirs. With a limit of 500 for file 3, its entry at offset 499 stays and
    // the one at 500 goes. Only the start of a value is compared, not its end.
    std::lock_guard<std::mutex> lock(_mutex);
    std::size_t dropped = 0;
    const Entry cleared;
    for (std::uint64_t page = 0; page < _indexPageCount; ++page) {
        const Page view(pageData(page));
        for (int slot = 0; slot < entriesPerPage; ++slot) {
            const Entry& entry = view.slot(slot);
            if (entry.isEmpty())
                continue;
            const auto limit = limits.find(entry.fileId());
            if (limit == limits.end() || entry.offset() < limit->second)
                continue;
            // The slot is overwritten through the file because the mapping is read-only. The loop
            // still sees the change, as the mapping is shared.
            writeData(&cleared, entrySize, page * pageSize + std::uint64_t(slot) * entrySize);
            ++dropped;
        }
    }
    return dropped;
}

bool Index::recover(QString* error)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_file || !_file->isOpen() || !_indexData) {
        *error = QStringLiteral("the keys file is not open");
        return false;
    }
    // Writing the pages marks them dirty again, so that the sync below really covers them.
    if (_syncFailed) {
        // The pages whose writeback failed may be marked clean with nothing
        // of them on the disk: all of them are written again, the header
        // too, from what this process holds.
        const std::uint64_t size = (_indexPageCount + 1) * pageSize;
        // The header is rebuilt from the page count rather than read back: magic, then the size of
        // all pages plus this one, then zeros, just as initialize() lays it out.
        QByteArray header(int(pageSize), '\0');
        const QByteArray head = keysMagic + bigEndian64(size);
        header.replace(0, head.size(), head);
        int failed = writeAll(_file->handle(), reinterpret_cast<const unsigned char*>(header.constData()), pageSize, 0);
        if (failed == 0)
            failed = writeAll(_file->handle(), _indexData, _indexPageCount * pageSize, pageSize);
        if (failed != 0) {
            *error = QStringLiteral("could not write the keys file again: ") + errorText(failed);
            return false;
        }
        // This forces the sync below. If that fails, both flags stay set and recover() can be
        // called again.
        _unsynced = true;
    }
    if (_unsynced && syncData(_file->handle()) != 0) {
        *error = QStringLiteral("could not sync the keys file: ") + errorText(errno);
        return false;
    }
    // The flags are cleared only once everything is known to be on the disk, after which flush()
    // can succeed again.
    _unsynced = false;
    _syncFailed = false;
    _syncError.clear();
    return true;
}

void Index::flushIfNeeded()
{
    // Counts insertions, removals and moves alike, and acts on the 1025th since the last time. It
    // does not wait for the disk, so it makes nothing durable.
    if (++_changesSinceFlush > 1024) {
        flushLocked(false);
        _changesSinceFlush = 0;
    }
}

void Index::writeData(const void* data, std::uint64_t length, std::uint64_t offset)
{
    // Set before the write, because even a write that fails may have changed part of the file. The
    // offset counts from the first index page; the header page is added here.
    _unsynced = true;
    const int error = writeAll(_file->handle(), static_cast<const unsigned char*>(data), length, pageSize + offset);
    if (error != 0)
        throw RuntimeException(writeFailedMessage + QStringLiteral(": ") + errorText(error),
                               {{"path", _file->fileName()}, {"offset", QString::number(pageSize + offset)},
                                {"error", QString::fromLocal8Bit(std::strerror(error))}},
                               HERE);
}

std::size_t Index::writePages(const std::vector<ChangedPage>& pages, int& error)
{
    // Returns how many pages from the front were written in full, with error set if that is not
    // all of them. The pages must come in ascending order without repeats, since neighbours are
    // recognised by their numbers and the caller uses the order to tell which insertions failed.
    _unsynced = true;
    error = 0;
    const int fd = _file->handle();
    std::size_t done = 0;
    while (done < pages.size()) {
        // Collects a run of adjacent pages for a single call. The run is capped because Linux
        // accepts at most 1024 buffers per pwritev.
        std::size_t end = done + 1;
        while (end < pages.size() && end - done < maxPagesPerWrite && pages[end].page == pages[end - 1].page + 1)
            ++end;
        if (end == done + 1) {
            // A page alone: the changed slots only.
            const ChangedPage& changed = pages[done];
            // If slots 3 and 5 changed, the bytes of slots 3 to 5 are written; slot 4 gets back
            // what it already had, as the page was copied under the same lock.
            const std::uint64_t from = std::uint64_t(changed.firstSlot) * entrySize;
            const std::uint64_t to = std::uint64_t(changed.lastSlot + 1) * entrySize;
            error = writeAll(fd, changed.data + from, to - from, pageSize + changed.page * pageSize + from);
            if (error != 0)
                return done;
            ++done;
            continue;
        }
        // In a run whole pages are written, so each page's data must be complete and not just its
        // changed slots. The const_cast is needed only because iovec has no const form; pwritev
        // does not modify the buffers.
        std::vector<iovec> vectors;
        vectors.reserve(end - done);
        for (std::size_t i = done; i < end; ++i)
            vectors.push_back(iovec{const_cast<unsigned char*>(pages[i].data), std::size_t(pageSize)});
        const off_t offset = off_t(pageSize + pages[done].page * pageSize);
        ssize_t result;
        do {
            result = ::pwritev(fd, vectors.data(), int(vectors.size()), offset);
        } while (result < 0 && errno == EINTR);
        if (result == ssize_t((end - done) * pageSize)) {
            done = end;
            continue;
        }
        // A short write: the rest of the run page by page.
        for (std::size_t i = done + (result > 0 ? std::size_t(result) / pageSize : 0); i < end; ++i) {
            // Work resumes at the first page not fully written: after 10000 bytes, two pages of
            // 4096 are complete and the third is written again from its start. A failed pwritev
            // also lands here, beginning with the run's first page, so that writeAll() supplies
            // the errno.
            error = writeAll(fd, pages[i].data, pageSize, pageSize + pages[i].page * pageSize);
            if (error != 0)
                return i;
        }
        done = end;
    }
    return done;
}

// --- Index: lookups ----------------------------------------------------------

unsigned char* Index::pageData(std::uint64_t page) const
{
    return _indexData + page * pageSize;
}

std::uint64_t Index::pageFor(const Key& key) const
{
    // Checked on each lookup because the shift below yields a valid page only for a power of two.
    if (!isPowerOfTwo(_indexPageCount)) {
        _log->log(Severity::Error,
                  QStringLiteral("_indexPageCount is not a power of two: %1").arg(_indexPageCount),
                  __PRETTY_FUNCTION__, __LINE__, {});
        throw RuntimeException("Numpages is not a power of two.", {}, HERE);
    }
    const auto row = _pageBits.find(_indexPageCount);
    if (row == _pageBits.end())
        throw RuntimeException("map::at", {{"pageCount", QString::number(_indexPageCount)}}, HERE);
    // The top bits select the page: with 4 pages the shift is 62, so a key whose numeric value
    // starts with the bits 10 belongs to page 2. Pages therefore cover ascending key ranges, which
    // the listings and the doubling both depend on.
    const std::uint64_t page = key.numeric() >> (64 - row->second);
    if (page > _indexPageCount)
        throw RuntimeException("pageFor() is bugged", {}, HERE);
    return page;
}

bool Index::has(const Key& key) const
{
    // The lock is held for the read as well, since a doubling in another thread unmaps the memory
    // being searched.
    std::lock_guard<std::mutex> lock(_mutex);
    const Page page(pageData(pageFor(key)));
    for (int i = 0; i < entriesPerPage; ++i) {
        const Entry& entry = page.slot(i);
        if (entry.holds(key) && entry.offset() != 0 && entry.length() != 0)
            return true;
    }
    return false;
}

Index::Entry Index::get(const Key& key) const
{
    // The entry is returned by value and stays usable after the index has grown and replaced its
    // mapping. A key that is not stored gives an empty entry, so the result needs an isEmpty()
    // test.
    std::lock_guard<std::mutex> lock(_mutex);
    const Page page(pageData(pageFor(key)));
    for (int i = 0; i < entriesPerPage; ++i) {
        const Entry& entry = page.slot(i);
        if (entry.holds(key) && !entry.isEmpty())
            return entry;
    }
    return Entry();
}

int Index::findSlot(std::uint64_t page, const Key& key) const
{
    // The slot number holds only while the caller keeps the mutex: another thread could clear the
    // slot or double the index, which moves entries to other pages.
    const Page view(pageData(page));
    for (int i = 0; i < entriesPerPage; ++i) {
        const Entry& entry = view.slot(i);
        if (entry.holds(key) && !entry.isEmpty())
            return i;
    }
    return -1;
}

void Index::insert(const Key& key, std::uint64_t offset, std::uint8_t fileId, std::uint32_t length)
{
    if (auto refused = checkInsertion(key, offset, length))
        throw *refused;
    // Runs as a batch of one and turns the reported outcome into an exception, so both forms store
    // entries the same way.
    Outcomes outcomes = insert(std::vector<Insertion>{Insertion{key, offset, fileId, length}});
    if (outcomes.front())
        throw *outcomes.front();
}

Index::Outcomes Index::insert(const std::vector<Insertion>& insertions)
{
    // There is one outcome per insertion, in the same order, and an unset one means stored.
    // Failures are reported singly and do not stop the rest of the batch. A full page is such a
    // failure, since nothing here grows the index.
    Outcomes outcomes(insertions.size());
    std::lock_guard<std::mutex> lock(_mutex);
    // The changed pages, copied out of the mapping and changed there; then
    // each is written into the file once.
    struct Copy {
        std::unique_ptr<unsigned char[]> data;
        // The range starts inverted so that the first insertion sets both ends. A lastSlot still
        // at -1 marks a page that was copied but received nothing.
        int firstSlot = entriesPerPage;
        int lastSlot = -1;
    };
    // An ordered map, because writePages() needs its pages in ascending order.
    std::map<std::uint64_t, Copy> changed;
    std::vector<std::uint64_t> pageOf(insertions.size(), 0);
    for (std::size_t i = 0; i < insertions.size(); ++i) {
        const Insertion& insertion = insertions[i];
        if ((outcomes[i] = checkInsertion(insertion.key, insertion.offset, insertion.length)))
            continue;
        try {
            const std::uint64_t page = pageFor(insertion.key);
            pageOf[i] = page;
            // Later insertions for a page work on the same copy and see the earlier ones. They
            // therefore get different slots, and a key given twice in a batch is refused the
            // second time.
            Copy& copy = changed[page];
            if (!copy.data) {
                copy.data.reset(new unsigned char[pageSize]);
                std::memcpy(copy.data.get(), pageData(page), pageSize);
            }
            const int slot =
                Page(copy.data.get()).insert(insertion.key, insertion.offset, insertion.fileId, insertion.length);
            copy.firstSlot = std::min(copy.firstSlot, slot);
            copy.lastSlot = std::max(copy.lastSlot, slot);
            flushIfNeeded();
        } catch (const RuntimeException& e) {
            outcomes[i] = e;
        }
    }
    std::vector<ChangedPage> pages;
    pages.reserve(changed.size());
    for (const auto& [page, copy] : changed)
        if (copy.lastSlot >= 0)
            pages.push_back(ChangedPage{page, copy.data.get(), copy.firstSlot, copy.lastSlot});
    int error = 0;
    const std::size_t written = writePages(pages, error);
    if (written < pages.size()) {
        // The entries of the pages not written are not stored.
        const RuntimeException failed(writeFailedMessage + QStringLiteral(": ") + errorText(error),
                                      {{"path", _file->fileName()},
                                       {"error", QString::fromLocal8Bit(std::strerror(error))}},
                                      HERE);
        // Pages were written in ascending order, so a page number tells which insertions were
        // lost: with pages 2, 5 and 9 and one page written, insertions for 5 and 9 fail and those
        // for 2 stand. Outcomes that were already errors keep their own reason.
        const std::uint64_t firstFailed = pages[written].page;
        for (std::size_t i = 0; i < insertions.size(); ++i)
            if (!outcomes[i] && pageOf[i] >= firstFailed)
                outcomes[i] = failed;
    }
    return outcomes;
}

bool Index::remove(const Key& key)
{
    // Frees the slot for a later insertion; other entries stay where they are, since each lookup
    // scans the whole page. The value itself is not touched, and an absent key is reported by
    // false.
    std::lock_guard<std::mutex> lock(_mutex);
    const std::uint64_t page = pageFor(key);
    const int slot = findSlot(page, key);
    if (slot < 0)
        return false;
    const Entry cleared;
    writeData(&cleared, entrySize, page * pageSize + std::uint64_t(slot) * entrySize);
    flushIfNeeded();
    return true;
}

void Index::moveValue(const Key& key, std::uint64_t offset, std::uint8_t fileId)
{
    // Offset 0 would make has() report the key as missing, and one above maxOffset would change
    // the file id.
    if (offset == 0 || offset > maxOffset)
        throw RuntimeException("Could not move Entry: Invalid value location", {{"offset", QString::number(offset)}},
                               HERE);
    std::lock_guard<std::mutex> lock(_mutex);
    const std::uint64_t page = pageFor(key);
    const int slot = findSlot(page, key);
    if (slot < 0)
        throw RuntimeException("Could not move Entry: Entry not found", {}, HERE);
    // Changes a copy, because the mapped entry cannot be written, and then writes the whole entry
    // back with its key and length unchanged.
    Entry moved = Page(pageData(page)).slot(slot);
    moved.moveValue(offset, fileId);
    writeData(&moved, entrySize, page * pageSize + std::uint64_t(slot) * entrySize);
    flushIfNeeded();
}

// --- Index: growth -----------------------------------------------------------

std::pair<bool, bool> Index::prepare(const Key& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The pair describes the page as it was before any growth, so {false, false} tells the caller
    // that the index has been doubled.
    const std::pair<bool, bool> result = Page(pageData(pageFor(key))).prepare(key);
    if (!result.first && !result.second)
        growLocked(pageFor(key), std::list<Key>{key});
    return result;
}

void Index::prepare(const std::list<Key>& keys)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Holds the free slots left on each page as the batch is placed in thought. With two free
    // slots, the first key leaves 1, the second 0, and the third makes the index grow. Each key of
    // the list takes a slot in this count, even one that is stored already.
    std::map<std::uint64_t, std::uint64_t> remaining;
    bool placed = false;
    while (!placed) {
        placed = true;
        remaining.clear();
        for (const Key& key : keys) {
            const std::uint64_t page = pageFor(key);
            const auto it = remaining.find(page);
            if (it != remaining.end()) {
                if (it->second > 0) {
                    --it->second;
                    continue;
                }
            } else {
                const int free = Page(pageData(page)).freeSlotCount();
                if (free > 0) {
                    remaining[page] = std::uint64_t(free - 1);
                    continue;
                }
            }
            // Growth renumbers the pages, so the counts gathered so far mean nothing afterwards
            // and the placement starts again from the first key.
            growLocked(page, keys);
            placed = false;
            break;
        }
    }
}

void Index::growLocked(std::uint64_t page, const std::list<Key>& keys)
{
    // The keys that want the crowded page: its entries and the batch's keys for it.
    std::vector<std::uint64_t> crowd;
    const Page view(pageData(page));
    for (int i = 0; i < entriesPerPage; ++i)
        if (!view.slot(i).isEmpty())
            crowd.push_back(view.slot(i).key().numeric());
    for (const Key& key : keys)
        if (pageFor(key) == page)
            crowd.push_back(key.numeric());
    // Sorting puts keys with equal top bits next to each other, so the keys sharing a page form
    // one run for each number of bits tried.
    std::sort(crowd.begin(), crowd.end());

    // The fewest page bits that spread them over pages with room.
    const std::uint64_t bits = _pageBits.at(_indexPageCount);
    std::uint64_t neededBits = 0;
    // Finds the longest run for each page count. If a page held two keys, the keys starting 000,
    // 001 and 010 on page 0 of 2 would fit with 2 bits: 00 twice and 01 once, a longest run of 2.
    // If no count up to maxPageBits works, neededBits stays 0.
    for (std::uint64_t b = bits + 1; b <= maxPageBits && neededBits == 0; ++b) {
        std::size_t largest = 0;
        for (std::size_t first = 0; first < crowd.size();) {
            std::size_t last = first;
            while (last < crowd.size() && (crowd[last] >> (64 - b)) == (crowd[first] >> (64 - b)))
                ++last;
            largest = std::max(largest, last - first);
            first = last;
        }
        if (largest <= std::size_t(entriesPerPage))
            neededBits = b;
    }

    // Growth is bounded by the number of keys: keys that share their top bits
    // (a peer can choose keys) must not blow the file up until the disk fills.
    const std::uint64_t totalKeys = keyCountLocked() + keys.size();
    // The limit stays at 1024 pages until there are more than 64 times entriesPerPage keys,
    // because 1024 / 16 = 64, and doubles from there.
    std::uint64_t limit = minimumPageLimit;
    while (limit < maxPageCount && limit * entriesPerPage < totalKeys * minimumLoadDivisor)
        limit *= 2;
    // The final size is judged rather than the next step, so a hopeless growth is refused before
    // any file is rewritten.
    if (neededBits == 0 || (std::uint64_t(1) << neededBits) > limit) {
        LOG_WARNING("Refusing to grow the keys index: the keys cannot be spread over its pages", totalKeys,
                    _indexPageCount, neededBits);
        throw RuntimeException(insertFailedMessage,
                               {{"path", _file->fileName()}, {"keys", QString::number(totalKeys)},
                                {"pages", QString::number(_indexPageCount)}},
                               HERE);
    }
    // Doubles once per call, even if neededBits asks for more; prepare() for a list comes back
    // until its keys have room.
    doubleIndex();
}

void Index::doubleIndex()
{
    const QString path = _file->fileName();
    const QString newPath = path + ".new";
    const QString oldPath = path + ".old";

    // QFile::rename() does not replace an existing file, so a leftover backup would make the
    // rename below fail.
    if (QFileInfo::exists(oldPath) && !QFile::remove(oldPath)) {
        LOG_ERROR("DoubleIndex: Could not remove backup index out of the way", oldPath);
        throw RuntimeException("DoubleIndex: Could not remove backup index out of the way", {{"oldpath", oldPath}},
                               HERE);
    }
    // A leftover .new file is an unfinished doubling. The current file still exists and holds the
    // entries, and initialize() would refuse the taken name.
    if (QFileInfo::exists(newPath) && !QFile::remove(newPath)) {
        LOG_ERROR("DoubleIndex: Could not remove unknown .new file out of the way", newPath);
        throw RuntimeException("DoubleIndex: Could not remove unknown .new file out of the way",
                               {{"newpath", newPath}}, HERE);
    }

    initialize(newPath, _indexPageCount * 2 * pageSize);
    // Reads the entries from the current mapping, so it has to run before closeLocked(). If it
    // throws, the current index is still open and unchanged.
    writeDoubled(newPath);

    closeLocked();

    if (!QFile::rename(path, oldPath)) {
        QFile::remove(newPath);
        // The index was closed above, so the old file is opened again before the error is
        // reported, and the object stays usable.
        Index reopened(path);
        swap(reopened);
        throw RuntimeException("DoubleIndex: Could not move current index out of the way", {{"path", path}}, HERE);
    }
    if (!QFile::rename(newPath, path)) {
        if (QFile::rename(oldPath, path)) {
            Index reopened(path);
            swap(reopened);
        } else {
            // The index stays closed in this case. Both files remain, and the next constructor for
            // this path finds it missing and restores the .new one.
            LOG_ERROR("DoubleIndex: Could not move new index into place and could not move backup back", path);
        }
        throw RuntimeException("DoubleIndex: Could not move new index into current location", {{"path", path}},
                               HERE);
    }
    // The new file's name must reach the disk before any commit syncs its
    // data: until then the directory on the disk still names the old file.
    const QString synced = DurableFile::syncDirectory(QFileInfo(path).absolutePath());
    {
        // The new file is opened even if the directory sync failed, as it already bears the
        // current name. The temporary takes over the closed old state and is destroyed at the end
        // of the block.
        Index reopened(path);
        swap(reopened);
    }
    if (!synced.isEmpty())
        throw RuntimeException("DoubleIndex: Could not sync the directory of the new index",
                               {{"path", path}, {"error", synced}}, HERE);
    // The backup goes only after the directory is synced, so until then the entries also exist in
    // the old file.
    if (!QFile::remove(oldPath))
        LOG_WARNING("Could not remove backup index: ", oldPath);
}

void Index::writeDoubled(const QString& newPath)
{
    const std::uint64_t doubledCount = _indexPageCount * 2;
    const std::uint64_t bits = _pageBits.at(doubledCount);
    QFile file(newPath);
    if (!file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        throw RuntimeException("Could not open KeysFile", {{"path", newPath}}, HERE);
    const int fd = file.handle();
    const auto fail = [&](int error) {
        return RuntimeException(writeFailedMessage + QStringLiteral(": ") + errorText(error),
                                {{"path", newPath}, {"error", errorText(error)}}, HERE);
    };

    // Old page p spreads over new pages 2p and 2p + 1 by one more key bit, in
    // the order of its slots: the pages are built in memory, a chunk of old
    // pages at a time, as inserting every entry in that order would.
    std::vector<Insertion> strays;
    // Both numbers are powers of two, so the chunk divides the page count evenly and the last
    // round is a full one. A full chunk needs a buffer of 2 * 1024 pages, 8 MiB.
    const std::uint64_t chunk = std::min(_indexPageCount, doublingChunkPages);
    std::vector<unsigned char> buffer(std::size_t(2 * chunk * pageSize));
    for (std::uint64_t first = 0; first < _indexPageCount; first += chunk) {
        // The buffer is reused, and the insertions below look for empty slots, so the entries of
        // the previous chunk must be wiped first.
        std::fill(buffer.begin(), buffer.end(), 0);
        for (std::uint64_t p = first; p < first + chunk; ++p) {
            const Page page(pageData(p));
            for (int i = 0; i < entriesPerPage; ++i) {
                const Entry& entry = page.slot(i);
                if (entry.isEmpty())
                    continue;
                const Key key = entry.key();
                // An entry can pass isEmpty() with offset 0 if its file id is not zero. Such an
                // entry stops the doubling before the current file has been renamed.
                if (auto refused = checkInsertion(key, entry.offset(), entry.length()))
                    throw *refused;
                // Going from 4 to 8 pages, a key starting with the bits 101 was on page 2 (10) and
                // moves to page 5, and 5 / 2 gives 2 again.
                const std::uint64_t target = key.numeric() >> (64 - bits);
                if (target / 2 != p) {
                    // Only a damaged file has an entry outside its key's page.
                    strays.push_back(Insertion{key, entry.offset(), entry.fileId(), entry.length()});
                    continue;
                }
                // The buffer begins at new page 2 * first: with first at 1024, new page 2050 is
                // the buffer's page 2.
                Page(buffer.data() + (target - 2 * first) * pageSize)
                    .insert(key, entry.offset(), entry.fileId(), entry.length());
            }
        }
        const int error = writeAll(fd, buffer.data(), buffer.size(), pageSize + 2 * first * pageSize);
        if (error != 0)
            throw fail(error);
    }
    std::vector<unsigned char> page(pageSize);
    // Strays wait until all chunks are written, because a later chunk would overwrite the page
    // they belong to. Each is read, changed and written on its own, so two strays for one page do
    // not lose each other. Lookups search only the key's own page, so these entries can be found
    // again only after this step.
    for (const Insertion& stray : strays) {
        const std::uint64_t offset = pageSize + (stray.key.numeric() >> (64 - bits)) * pageSize;
        if (::pread(fd, page.data(), pageSize, off_t(offset)) != ssize_t(pageSize))
            throw fail(errno);
        Page(page.data()).insert(stray.key, stray.offset, stray.fileId, stray.length);
        const int error = writeAll(fd, page.data(), pageSize, offset);
        if (error != 0)
            throw fail(error);
    }
    // Durable before it replaces the current file.
    if (syncData(fd) != 0)
        throw fail(errno);
}

void Index::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    const QString path = _file->fileName();
    closeLocked();
    if (!QFile::remove(path)) {
        // The old file could not be removed, so it is opened again and the index goes on with its
        // entries intact.
        Index reopened(path);
        swap(reopened);
        throw RuntimeException("Could not clear Dara::Index file", {{"path", path}}, HERE);
    }
    // The fresh file has the default size, however large the index had grown. The path must be
    // free by now, since initialize() refuses an existing file.
    initialize(path);
    Index fresh(path);
    swap(fresh);
}

// --- Index: listings ---------------------------------------------------------

std::uint64_t Index::keyCountLocked() const
{
    // Nothing keeps a running total, so this scans each slot of each page and its cost grows with
    // the file. growLocked() pays it on each growth.
    std::uint64_t count = 0;
    for (std::uint64_t p = 0; p < _indexPageCount; ++p) {
        const Page page(pageData(p));
        for (int i = 0; i < entriesPerPage; ++i)
            if (!page.slot(i).isEmpty())
                ++count;
    }
    return count;
}

std::uint64_t Index::keyCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return keyCountLocked();
}

QList<QByteArray> Index::pageKeysAfter(std::uint64_t page, const Key* after) const
{
    std::vector<Key> found;
    const Page view(pageData(page));
    for (int i = 0; i < entriesPerPage; ++i) {
        const Entry& entry = view.slot(i);
        if (entry.isEmpty())
            continue;
        const Key key = entry.key();
        // The comparison is strict, so the key passed as the starting point is not listed again.
        if (!after || *after < key)
            found.push_back(key);
    }
    // Slots hold keys in order of insertion and reuse, so each page has to be sorted on its own.
    std::stable_sort(found.begin(), found.end());
    QList<QByteArray> result;
    result.reserve(int(found.size()));
    for (const Key& key : found)
        result.append(key.toQByteArray());
    return result;
}

QList<QByteArray> Index::keys() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    QList<QByteArray> result;
    // Pages cover ascending key ranges, so joining the sorted pages gives a fully sorted list
    // without another sort.
    for (std::uint64_t p = 0; p < _indexPageCount; ++p)
        result.append(pageKeysAfter(p, nullptr));
    return result;
}

QList<QByteArray> Index::nextKeys(const QByteArray& after, std::uint64_t count) const
{
    const Key start = after.isEmpty() ? Key() : Key(after);
    if (count == 0)
        return {};
    std::lock_guard<std::mutex> lock(_mutex);
    QList<QByteArray> result;
    // Earlier pages hold only smaller keys and are skipped. To walk the whole index in portions,
    // pass the last key of one result as the start of the next.
    for (std::uint64_t p = pageFor(start); p < _indexPageCount; ++p) {
        result.append(pageKeysAfter(p, &start));
        // Whole pages are collected and the surplus is cut off at the end: for a count of 10,
        // pages giving 6 and 7 keys make 13, of which the first 10 are returned.
        if (std::uint64_t(result.size()) >= count)
            break;
    }
    // mid() takes an int, so a larger count is capped before the conversion could turn it
    // negative.
    const int limit = int(std::min<std::uint64_t>(count, std::uint64_t(std::numeric_limits<int>::max())));
    return result.mid(0, limit);
}

} // namespace Dara
