#pragma once

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Key.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Dara {

// The keys index of one generation: the file "keys", a hash table of 4096-byte
// pages behind a header page, memory-mapped and updated in place.
//
// Header page: the magic "DaraStore-KeysFile-0", the whole file size as 8
// big-endian bytes at offset 20, zeros. Then P data pages (P a power of two),
// each holding 93 entries of 44 bytes. A key lives in the page named by the
// top bits of its first 8 bytes. When a page has no room the whole file is
// rebuilt with twice the pages beside the old one ("keys.new") and swapped in
// by renames; opening repairs an interrupted swap.
//
// Lookups read the pages in place through a read-only shared mapping. Changes
// are written into the file with pwrite, whole pages at a time (a batch of
// inserts writes each page it changed once), and the mapping sees them at
// once. A writable mapping would cost a write fault on every page changed
// after each sync, since writing a page back to the disk write-protects it.
class Index {
public:
    // One slot of a data page, read and written in place through the mapping.
    // Integers are little-endian (the machine's order). An entry is empty when
    // its length, its location word or its key is zero.
#pragma pack(push, 1)
    class Entry {
    public:
        Entry();

        Key key() const;
        // The record's byte offset in its values file (location word bits 0..55).
        std::uint64_t offset() const;
        // The values-file id (location word bits 56..63).
        std::uint8_t fileId() const;
        std::uint32_t length() const;
        bool isEmpty() const;
        // Whether the slot's key bytes are the key's (empty or not).
        bool holds(const Key& key) const;

        // Writes length 0, then key, then location, then the length last, so
        // that a slot is never seen half-written as a valid entry.
        void update(const Key& key, std::uint64_t offset, std::uint8_t fileId, std::uint32_t length);
        // Rewrites only the location word.
        void moveValue(std::uint64_t offset, std::uint8_t fileId);
        // Zeroes the length, then the location word, then the key.
        void clear();

    private:
        unsigned char _key[Key::size];
        std::uint64_t _location;
        std::uint32_t _length;
    };
#pragma pack(pop)

    // A view over one mapped data page; it owns nothing.
    class Page {
    public:
        explicit Page(unsigned char* data);

        Entry& slot(int index) const;
        // (a non-empty slot holds the key, a slot is empty)
        std::pair<bool, bool> prepare(const Key& key) const;
        // Writes the entry into the first empty slot and returns the slot;
        // refuses a key that occupies a slot before it, and a full page.
        int insert(const Key& key, std::uint64_t offset, std::uint8_t fileId, std::uint32_t length) const;
        int freeSlotCount() const;
        void moveValue(const Key& key, std::uint64_t offset, std::uint8_t fileId) const;

    private:
        unsigned char* _data;
    };

    // One entry to store.
    struct Insertion {
        Key key;
        std::uint64_t offset;
        std::uint8_t fileId;
        std::uint32_t length;
    };
    // Per insertion, in order: empty when it was stored, else why not.
    using Outcomes = std::vector<std::optional<RuntimeException>>;

    static const QByteArray keysMagic;
    static constexpr std::uint64_t pageSize = 4096;
    static constexpr int entrySize = 44;
    static constexpr int entriesPerPage = 93;
    static constexpr std::uint64_t defaultDataSize = 32 * pageSize;
    // The largest offset a location word can carry.
    static constexpr std::uint64_t maxOffset = (std::uint64_t(1) << 56) - 1;

    // Creates a new keys file with dataSize bytes of (empty) data pages.
    static void initialize(const QString& path, std::uint64_t dataSize);
    static void initialize(const QString& path);

    // Opens, repairs and validates the file and maps its data pages.
    explicit Index(const QString& path);
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // The page of a key; the caller holds the lock.
    std::uint64_t pageFor(const Key& key) const;

    bool has(const Key& key) const;
    // A copy of the key's entry, or an all-zero entry.
    Entry get(const Key& key) const;
    void insert(const Key& key, std::uint64_t offset, std::uint8_t fileId, std::uint32_t length);
    // Stores the entries in order, as insert() one by one would, writing each
    // changed page once. An entry refused (for example, its key is present)
    // fails alone.
    Outcomes insert(const std::vector<Insertion>& insertions);
    bool remove(const Key& key);
    void moveValue(const Key& key, std::uint64_t offset, std::uint8_t fileId);
    // Makes room for one key; returns (found, free) as computed before any growth.
    std::pair<bool, bool> prepare(const Key& key);
    // Makes room for every key of a batch, growing the index as needed. A batch
    // that growth cannot place fails with "Could not insert new Index::Entry
    // into Index::Page" and leaves the index as it was.
    void prepare(const std::list<Key>& keys);

    std::uint64_t keyCount() const;
    // All keys, ascending.
    QList<QByteArray> keys() const;
    // Up to count keys greater than after (empty: 32 zero bytes), ascending.
    QList<QByteArray> nextKeys(const QByteArray& after, std::uint64_t count) const;

    // Makes every change written so far durable (fdatasync). After a failed
    // sync every flush fails (see ValuesFile::flush) until recover().
    bool flush();
    // Why the last sync failed; empty when none did since recover().
    QString syncError() const;
    // Clears every entry whose record lies at or past the limit of its values
    // file (by file id; files not named keep all entries): the records that
    // no successful sync covered. Returns the number cleared; throws when the
    // keys file cannot be written.
    std::size_t dropEntriesFrom(const std::map<std::uint8_t, std::uint64_t>& limits);
    // Makes the index durable as it stands: after a failed sync every page
    // is written again (the kernel may have dropped the failed ones), then
    // the file is synced. False with the cause in error when that fails.
    bool recover(QString* error);
    // Counts one change; after more than 1024 flushes the file object. The
    // caller holds the lock.
    void flushIfNeeded();
    // Doubles the page count. The caller holds the lock.
    void doubleIndex();
    // Replaces the file by a new empty one.
    void clear();
    // Exchanges the open file and its mapping with another index.
    void swap(Index& other);

private:
    unsigned char* pageData(std::uint64_t page) const;
    // The slot of the first non-empty entry of the key in its page, or -1.
    int findSlot(std::uint64_t page, const Key& key) const;
    // Writes bytes into the data pages at a byte offset from their start.
    void writeData(const void* data, std::uint64_t length, std::uint64_t offset);
    // A changed copy of a data page and the slots changed in it.
    struct ChangedPage {
        std::uint64_t page;
        const unsigned char* data;
        int firstSlot;
        int lastSlot;
    };
    // Writes changed pages in ascending order: a run of consecutive pages
    // whole with one call, a page alone only from its first to its last
    // changed slot. Returns the pages written before a failure (all on
    // success) and sets error.
    std::size_t writePages(const std::vector<ChangedPage>& pages, int& error);
    // Writes the doubled table into the file at newPath.
    void writeDoubled(const QString& newPath);
    bool flushLocked(bool wait);
    // Flushes, unmaps and closes the file, keeping the file object.
    void closeLocked();
    std::uint64_t keyCountLocked() const;
    // Doubles the index because page has no room for keys, unless no growth
    // within the limit set by the number of keys would give them room.
    void growLocked(std::uint64_t page, const std::list<Key>& keys);
    QList<QByteArray> pageKeysAfter(std::uint64_t page, const Key* after) const;

    std::map<std::uint64_t, std::uint64_t> _pageBits;
    mutable std::mutex _mutex;
    std::unique_ptr<QFile> _file;
    unsigned char* _indexData = nullptr;
    std::uint64_t _indexPageCount = 0;
    std::uint64_t _changesSinceFlush = 0;
    // Changes written since the last sync.
    bool _unsynced = false;
    // A sync failed since the last recover(), and why.
    bool _syncFailed = false;
    QString _syncError;
};

static_assert(sizeof(Index::Entry) == Index::entrySize, "a keys-file entry is 44 bytes");

} // namespace Dara
