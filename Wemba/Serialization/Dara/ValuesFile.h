#pragma once

#include "Wemba/Serialization/Dara/Index.h"
#include "Wemba/Serialization/Dara/Key.h"
#include "Wemba/Serialization/Dara/PutQueueEntry.h"
#include "Wemba/Serialization/Dara/SeekFile.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/uio.h>

namespace Dara {

// The data sync of Dara's files (fdatasync). A test may put a hook in its
// place to make syncs fail: the hook gets the descriptor and answers as
// fdatasync would (-1 with errno set for a failure); null restores
// fdatasync.
using SyncHook = int (*)(int descriptor);
void setSyncHook(SyncHook hook);
int syncData(int descriptor);
// strerror's words for an errno value ("No space left on device").
QString errorText(int error);

// An append-only values file of a generation.
//
// Header page: the magic "DaraStore-ValuesFile-0", the dirty byte ('C' clean,
// 'D' values appended since the last successful flush) at offset 22, zeros.
// Then records, each starting on a 4096-byte boundary: "1234", the 32-byte
// key, the value length as 4 big-endian bytes, the value, zeros up to the next
// multiple of 4096.
//
// All file access is positional (pread/pwrite), so reads never disturb an
// append. Appends, removals, the dirty byte and flushes of one file are
// serialised by the file's own mutex; reads need no lock. clear() must not
// overlap any other operation.
//
// The file's size is kept in memory: only this object changes the file while
// it is open, and reads are bounded by that size without asking the file
// system. A record is read with one system call that puts its header aside
// and its value straight into the result: no other copy, no mapping. (Pages
// first touched through a mapping cost far more than a read where page faults
// are expensive, as in virtual machines, and each value is usually read once.)
class ValuesFile {
public:
    static const QByteArray valuesMagic;
    static const QByteArray valueMagic;
    static constexpr std::uint64_t pagesize = 4096;
    // Magic, key and length in front of the value.
    static constexpr std::uint64_t recordHeaderSize = 40;

    // Creates a new values file: one clean header page.
    static void initialize(const QString& path);
    // The bytes a record of a value of this length occupies in the file.
    static std::uint64_t recordSize(std::uint64_t valueLength);

    explicit ValuesFile(const QString& path);
    ValuesFile(ValuesFile&& other) noexcept;
    ValuesFile& operator=(ValuesFile&&) = delete;
    ValuesFile(const ValuesFile&) = delete;
    ValuesFile& operator=(const ValuesFile&) = delete;
    // Flushes (see flush) and closes.
    ~ValuesFile();

    // Opens and checks the file.
    void initialLoad(const QString& path);
    std::uint64_t size() const;
    // Writes 'D' or 'C' into the header (never while the file was loaded dirty).
    void setDirtyBit(bool dirty);
    // Makes everything written so far durable (fdatasync), then marks the file
    // clean and makes that durable too. Returns false when a sync failed.
    //
    // The kernel reports a failed writeback once: a later sync may succeed
    // though the bytes it should have covered never reached the disk. So a
    // failed sync is final for what was written since the last good one:
    // every flush fails (with syncError()) until recover() has dropped those
    // bytes.
    bool flush();
    // The size at the last successful sync: the bytes known to be on disk.
    std::uint64_t syncedSize() const;
    // Whether a sync failed since the last recover(), and why.
    bool syncFailed() const;
    QString syncError() const;
    // Drops what was written since the last successful sync (the file is cut
    // back to syncedSize() and synced), opens the file again and checks its
    // header and its size; false with the cause in error when any of that
    // fails. Nothing may read the file meanwhile.
    bool recover(QString* error);

    // Appends one record; returns its offset.
    std::uint64_t put(const Key& key, const QByteArray& value);
    // Appends the records of a batch with one write; returns their offsets.
    std::list<std::uint64_t> put(const std::list<std::shared_ptr<PutQueueEntry>>& entries);
    // Exactly length bytes at offset; a range beyond the end of the file fails.
    QByteArray read(std::uint64_t offset, std::uint64_t length) const;
    // The record of a value of valueLength bytes at offset: its header into
    // header, the value returned. The bounds and failures are read()'s.
    QByteArray readRecord(std::uint64_t offset, std::uint32_t valueLength, char* header) const;
    // Zeroes the page at offset.
    void remove(std::uint64_t offset);
    // Copies a whole record from another values file to the end of this one;
    // returns its offset here. The entry is checked against the source file.
    std::uint64_t cloneValue(ValuesFile& source, const Index::Entry& entry);
    // Replaces the file by a new empty one.
    void clear();

private:
    // Appends the record of the value, padded to its page boundary, to out.
    static void appendRecord(QByteArray& out, const Key& key, const QByteArray& value);
    static void checkPut(const Key& key, const QByteArray& value);
    void setDirtyBitLocked(bool dirty);
    bool flushLocked();
    void syncFailedLocked(int error);
    QString path() const;
    // Extends a torn file with zeros to the next page boundary.
    void alignSizeLocked(bool warnOnFailure);
    // Writes all of data at offset; returns the bytes written.
    std::uint64_t writeAt(const char* data, std::uint64_t length, std::uint64_t offset);
    // Writes the parts one after the other from offset, with as few calls as
    // the system allows; returns the bytes written (parts are consumed).
    std::uint64_t writeGathered(std::vector<iovec>& parts, std::uint64_t offset);
    // Reads up to length bytes at offset; returns the bytes read.
    std::uint64_t readAt(char* data, std::uint64_t length, std::uint64_t offset) const;
    // Takes the file's size from the file system (after a failed write, whose
    // effect is unknown).
    void refreshSizeLocked();
    void setSizeLocked(std::uint64_t size);
    // Throws read()'s failures unless length bytes at offset lie in the file.
    void checkRange(std::uint64_t offset, std::uint64_t length) const;

    std::unique_ptr<SeekFile> _file;
    bool _dirty = false;
    bool _loadedDirty = false;
    // Bytes appended (or removed) since the last successful sync.
    bool _unsynced = false;
    // The size at the last successful sync (or at the load).
    std::uint64_t _syncedSize = 0;
    // A sync failed: nothing since the last good one is known to be on disk.
    bool _syncFailed = false;
    QString _syncError;
    mutable std::mutex _mutex;
    std::atomic<std::uint64_t> _size{0};
};

} // namespace Dara
