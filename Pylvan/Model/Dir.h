#pragma once

#include "Pylvan/Model/Entry.h"

#include <QByteArray>
#include <QMutex>

class EntryMapCache;
namespace Archived {
class Dir;
}

// A directory of a directory tree: its name, modification time (UTC), the
// total size of the files below it, its entries by name, and the key under
// which its entry map is stored (empty until it is stored, cleared by every
// change).
//
// Directories that others can reach are never changed: a change starts from
// a copy of the root (copyDir()) that the caller holds alone, and update()
// copies the shared directories on the changed path while it changes the
// ones it holds alone in place.
class Dir : public Entry, public std::enable_shared_from_this<Dir> {
public:
    // A byte array behind its own mutex: the one field of a directory that is
    // written after the directory is shared (when its map gets stored).
    class AtomicByteArray {
    public:
        AtomicByteArray() = default;
        AtomicByteArray(const QByteArray& bytes) : _bytes(bytes) {}
        AtomicByteArray(const AtomicByteArray& other) : _bytes(QByteArray(other)) {}
        AtomicByteArray& operator=(const QByteArray& bytes);
        // Reads the source under its own mutex before locking this one.
        AtomicByteArray& operator=(const AtomicByteArray& other);

        void clear();
        bool operator==(const QByteArray& bytes) const;
        bool operator==(const AtomicByteArray& other) const;
        bool operator!=(const QByteArray& bytes) const { return !(*this == bytes); }
        bool operator!=(const AtomicByteArray& other) const { return !(*this == other); }
        bool isEmpty() const;
        int size() const;
        operator QByteArray() const;

    private:
        mutable QMutex _mutex;
        QByteArray _bytes;
    };

    // The operations of update(); the values are fixed.
    enum UpdateOperation : unsigned { Create = 0, Remove = 1, Update = 2, Merge = 3 };

    // An empty directory. Throws RuntimeException for an empty name or a time
    // that is null or not UTC.
    Dir(const QString& name, const QDateTime& modificationTime, const QByteArray& entryMapKey);
    // Shares the entry map; the key is read under the source's lock.
    Dir(const Dir& other);

    // A directory holding entries (shared, not copied); a null or empty map
    // gives an empty directory. A key with a null map throws RuntimeException.
    static std::shared_ptr<Dir> create(const QString& name, const QDateTime& modificationTime,
                                       const EntryMapPtr& entries, const QByteArray& entryMapKey);

    std::shared_ptr<Entry> copy() const override;
    // The modifiable copy that updates work on.
    std::shared_ptr<Dir> copyDir() const;

    bool isValid() const override { return !_name.isEmpty(); }
    quint64 filesize() const override { return _totalFilesize; }
    bool isFile() const override { return false; }
    bool isDir() const override { return true; }
    Stat stat(bool writable) const override;
    QString name() const override { return _name; }
    void name(const QString& name) override;
    QDateTime modificationTime() const override { return _modificationTime; }
    void modificationTime(const QDateTime& time) override;

    // The entries (an implicitly shared copy of the map; empty when there are none).
    QMap<QString, EntryPtr> entries() const;
    EntryPtr entryByName(const QString& name) const;
    QByteArray entryMapKey() const { return _entryMapKey; }
    // Records the key under which this directory's entry map is stored.
    void setEntryMapKey(const QByteArray& key) const { _entryMapKey = key; }
    // The number of entries below this directory, itself not counted.
    quint64 recursiveEntryCount() const;
    // This directory and each of its own entries are valid (not descending).
    bool isValidRecursive() const;

    using Entry::operator==;
    using Entry::operator!=;
    using Entry::operator<;
    bool operator==(const Dir& other) const { return compare(other, false); }
    bool operator!=(const Dir& other) const { return !compare(other, false); }
    // By name, time, size, entry count, then the identity of the entry
    // objects (stable while they live, not across processes).
    bool operator<(const Dir& other) const;
    // Deep equality; two stored keys of one length decide without walking.
    // With log, says at Verbose why this level differs.
    bool compare(const Dir& other, bool log) const;

    // Internal paths: "/" followed by names joined by "/". The empty path,
    // "." and "/" are valid; others must start with "/" and have no empty
    // component (a trailing "/" is allowed). Invalid paths are logged at Error.
    static bool isValidInternalPath(const QString& path);
    // The entry at the path, this directory for "" and "/" (which needs shared
    // ownership), or null.
    EntryPtr entryFromPath(const QString& path) const;
    EntryPtr entryFromPathInternal(const QString& path) const;
    // A text drawing of the tree (needs shared ownership).
    QString treeGraph() const;

    // Changes the entry at an internal path of this directory, which the
    // caller must hold alone: inserts, replaces or removes it (a null entry
    // removes), creates missing parents (not for Merge), carries size
    // changes up, stamps the time on the directories whose own entries
    // changed (not for Merge), and clears the entry-map keys on the path.
    // False (logged) leaves the tree unchanged. Non-merge updates refuse an
    // invalid time; times are stored in UTC.
    bool update(const QString& path, UpdateOperation operation, const EntryPtr& entry, const QDateTime& time);
    bool insertEntry(const QString& path, const EntryPtr& entry, const QDateTime& time);
    // Inserts at "/" + the entry's name.
    bool insertEntry(const EntryPtr& entry, const QDateTime& time);
    bool deleteEntry(const QString& path, const QDateTime& time);
    bool updateEntry(const QString& path, const EntryPtr& entry, const QDateTime& time);
    // Keeps every modification time; never creates parents.
    bool mergeEntry(const QString& path, const EntryPtr& entry);
    // Creates the directory at the path with its missing parents; an existing
    // entry at the path is success.
    bool mkPath(const QString& path, const QDateTime& time);

    // A new root where the source's entry at the path is back next to the
    // current one, under a free name with " (restored)" or
    // " (restored by <restoredBy>)" (and " (n)") before the extension. Each
    // "/" of restoredBy becomes "_", so the restored entry stays one name.
    // Null when the source has nothing there or the update fails.
    DirPtr restore(const DirPtr& source, const QString& path, const QString& restoredBy, const QDateTime& time) const;
    // A new root where the source's entry replaces the one at the path.
    DirPtr restore(const DirPtr& source, const QString& path, const QDateTime& time) const;

    // Stores the tree through the cache: the entry map of every directory
    // without a recorded key, bottom-up, recording the keys, then a one-row
    // listing whose row is this directory. Returns that listing's key, the
    // root key. Throws what the cache throws; keys recorded before a failure
    // stay recorded.
    QByteArray serialize(EntryMapCache& cache) const;
    // Stores the entry maps of this directory and of every directory below it
    // that has no recorded key yet, bottom-up, and records their keys.
    void putEntryMap(EntryMapCache& cache) const;
    // The root directory stored under a root key, or null (logged).
    static DirPtr deserialize(const QByteArray& key, const EntryMapCache& cache);
    // The canonical byte form of the tree: equal trees give equal bytes on
    // every device, however they were built.
    QByteArray modelToBix() const;

private:
    using EntryMap = QMap<QString, EntryPtr>;

    void appendTreeGraph(QString& out, int depth) const;

    QString _name;
    QDateTime _modificationTime;
    quint64 _totalFilesize = 0;
    EntryMapPtr _entries;
    mutable AtomicByteArray _entryMapKey;
};

// The archived record of the whole tree (no sizes, no entry-map keys).
Archived::Dir modelObjectify(const Dir& dir);

uint qHash(const Dir& dir, uint seed = 0);
uint qHash(const std::shared_ptr<const Dir>& dir, uint seed = 0);
