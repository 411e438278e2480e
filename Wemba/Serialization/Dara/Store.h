#pragma once

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/Dara/Index.h"
#include "Wemba/Serialization/Dara/Key.h"
#include "Wemba/Serialization/Dara/PutQueueEntry.h"
#include "Wemba/Serialization/Dara/ValuesFile.h"
#include "Wemba/Util/ConcurrentRunner.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Dara {

// A local key-value store for 32-byte keys.
//
// The store directory holds "store.json", the INI file "config" and the
// generation in use, "current": the keys index "keys" and the values files
// "values.0", "values.1", ... A clean builds "next" with the kept values and
// swaps it in ("current" becomes "previous", "next" becomes "current", then
// "previous" goes); loading repairs what an interrupted swap left.
//
// What reaches the disk when, so that the store opens after a power cut at
// any point and holds every commit that was acknowledged:
//   - initialize(): the store directory is made and its name synced into its
//     parent; the generation directory likewise; "keys", "values.0" and
//     "values.1" are each written and synced (fsync) as they are made, then
//     the generation directory is synced; then "store.json" and, last,
//     "config" (without it the store does not load), each synced, and then
//     the store directory. Nothing is acknowledged before all of that.
//   - commit(): every values file written since its last sync is synced
//     (fdatasync), its header marked clean and synced again; then the keys
//     file is synced. Values are on the disk before the entries naming them.
//     A failed sync fails the commit with its cause, and since the kernel
//     reports a failed writeback only once, nothing written since the last
//     good sync is acknowledged after it: the index entries of those records
//     are dropped (and the index made durable again), each values file is
//     cut back to its last good sync, opened again and checked. Until that
//     recovery has succeeded the store takes no writes, a put fails with the
//     cause, and has() and get() answer only for records a good sync covered;
//     a value put again afterwards is written again.
//     A new values file is synced, and its directory, before it is used.
//   - growing the keys file: the doubled file "keys.new" is written and
//     synced, "keys" goes to "keys.old", "keys.new" to "keys", and the
//     generation directory is synced before the next entry goes in, so that
//     no later commit syncs a file the disk does not yet name "keys".
//   - clean(): "next" is built and committed (files and directory synced as
//     above), "current" is renamed to "previous" and "next" to "current",
//     and the store directory is synced; should that sync fail, the next
//     commit syncs it before it is acknowledged. "previous" is removed after
//     that; a leftover is removed by the next clean.
//
// put() only queues: one worker thread per store appends the queue in batches
// to a values file and records the keys in the index, and then finishes each
// put's future. has() and get() see queued values at once; keyCount(),
// nextKeys() and keys() see them once written. Reads and commit() work on the
// caller's thread under the store lock; keys() and clean() run on Qt's global
// thread pool.
class Store : public AsyncStore {
public:
    // One open generation: a directory with "keys" and "values.<id>" files.
    class Inner {
    public:
        // Opens the generation at path; throws when it has no keys or values files.
        explicit Inner(const QString& path);
        // Closes (and thereby flushes) the values files and the index.
        ~Inner();
        Inner(const Inner&) = delete;
        Inner& operator=(const Inner&) = delete;

        // Makes a new generation directory with "keys", "values.0" and "values.1".
        static void initialize(const QString& path);
        // Deletes the keys and values files of a generation and its directory;
        // other files are left (and logged), which fails the removal.
        static void remove(const QString& path);

        const QString& path() const { return _path; }
        QString valuefilePath(int id) const;

        bool has(const Key& key) const;
        std::uint64_t keyCount() const;
        QList<QByteArray> keys() const;
        QList<QByteArray> nextKeys(const QByteArray& start, std::uint64_t count) const;
        // The stored value's length; 0 for an absent key.
        std::uint32_t getLength(const Key& key) const;
        // The stored value; empty for an absent key. A damaged record throws.
        QByteArray get(const Key& key) const;
        QByteArray getFromValuesFile(const Index::Entry& entry) const;

        // The values file that receives the next batch: the current one until
        // it is 128 MiB or more ahead of the smallest, then the smallest.
        int currentValuesFileId();
        // Creates and opens the first values file whose id (0..99) is neither
        // open nor on disk.
        std::pair<int, ValuesFile*> createValuesFile();

        // Per entry of a batch, in order: empty when it was written, else why not.
        using Outcomes = std::vector<std::optional<RuntimeException>>;

        // Writes a batch: one append to a values file, then the index entries,
        // finishing each entry's promise. Returns false when the batch did not
        // reach the values file (then every entry failed).
        bool put(const std::list<std::shared_ptr<PutQueueEntry>>& batch);
        // The same without finishing the promises: each entry's outcome goes
        // into outcomes instead.
        bool write(const std::list<std::shared_ptr<PutQueueEntry>>& batch, Outcomes& outcomes);
        bool put(const Key& key, const QByteArray& value);
        // Copies the key's record from the source generation into this one.
        void clone(Inner& source, const Key& key);

        // Makes the values files and then the index durable; false with the
        // first cause (strerror's words) in cause when a sync failed.
        bool commit(QString* cause = nullptr);
        // After a failed sync: drops every index entry whose record no
        // successful sync covered, makes the index durable without them,
        // then cuts each values file back to its last good sync, opens it
        // again and checks it. False with the cause when any step fails (the
        // next call goes on from there).
        bool recover(QString* cause);
        // Whether the key's record was covered by a successful sync.
        bool hasSynced(const Key& key) const;
        // The bytes of all values files (the keys file not counted).
        std::uint64_t rawStorageUsed() const;

    private:
        ValuesFile& valuesFile(int id);

        QString _path;
        std::unique_ptr<Index> _index;
        std::map<std::uint8_t, ValuesFile> _valuesFiles;
        std::int32_t _currentValuesFileId = -1;
    };

    // A queue holding more value bytes than this makes put() wait.
    static constexpr std::uint64_t maxQueuedBytes = 4 * 1024 * 1024 - 1;
    // A batch ends with the entry that takes its value bytes beyond this.
    static constexpr std::uint64_t maxBatchBytes = 512 * 1024 - 1;
    // A clean asks its iterator for pages of this many keys.
    static constexpr int cleanPageSize = 1000000;

    // Creates a new store directory; throws "Path already exists" and the
    // failures of its files.
    static void initialize(const QString& path);
    // The destruction marker beside the store directory.
    static QString destructionMarkerPath(const QString& path);
    static bool isMarkedForDestruction(const QString& path);

    // Loads the store at path (repairing an interrupted generation swap, which
    // then fails this load); throws when it cannot be used.
    explicit Store(const QString& path, QObject* parent = nullptr);
    // Commits, stops the worker (queued entries are not written), waits for
    // running keys() and clean() tasks, removes the generation's files when
    // marked for destruction, and closes the generation.
    ~Store() override;

    QFuture<bool> has(const QByteArray& key) const override;
    QFuture<QByteArray> get(const QByteArray& key) const override;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override;
    QFuture<long long> keyCount() const override;
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, unsigned long count) const override;
    QFuture<List<QByteArray>> keys() const override;
    QFuture<void> commit() override;
    QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator) override;
    QFuture<::Store::DestructionResult> markForDestruction() override;
    QFuture<unsigned long> rawStorageUsed() const override;
    QThread* runningOn() const override;

    // Neither is supported; both throw.
    void emptySpace();
    void checkAndFix();

    // How long an idle worker waits for work before its thread ends (five
    // seconds unless changed).
    void setWorkerIdleLimit(std::chrono::milliseconds limit);
    bool isWorkerRunning() const;

private:
    // SipHash-2-4 of a key under a random per-store hash key.
    class KeyHash {
    public:
        KeyHash();
        std::size_t operator()(const Key& key) const;

    private:
        std::array<unsigned char, 16> _hashKey;
    };

    using Entry = std::shared_ptr<PutQueueEntry>;
    using Batch = std::list<Entry>;

    // The caller holds the store lock.
    Entry findPutQueueEntry(const Key& key) const;
    bool storedValueEquals(const Key& key, const QByteArray& value) const;
    bool batchAvailable() const;
    // Starts a worker thread unless one runs; the caller holds the store lock.
    void wakeWorker();
    // Runs the recovery after a failed sync; the caller holds the store lock
    // and no batch is in flight. True once none is pending.
    bool recoverLocked(QString* cause);
    void workerThreadLoop();
    // Never throws: every failure ends in the outcomes.
    Inner::Outcomes writeBatch(const std::shared_ptr<Inner>& inner, const Batch& batch);

    void cleanTask(const std::shared_ptr<AsyncStore::IteratorInterface>& iterator);
    // The body of a clean from the moment it holds the store lock; the worker
    // is paused throughout.
    void rebuild(std::unique_lock<std::mutex>& lock, List<QByteArray> keep,
                 const std::shared_ptr<AsyncStore::IteratorInterface>& iterator);
    void swapGenerations();
    // Replaces the open generation; the caller holds the store lock.
    void setInner(std::shared_ptr<Inner> inner);
    QString generationPath(const QString& name) const;

    QString _path;
    std::thread _worker;
    mutable std::mutex _mutex;
    std::condition_variable _workerCondition;
    std::condition_variable _spaceCondition;
    // Signalled when a batch has been retired or the worker has ended.
    std::condition_variable _batchCondition;
    std::unordered_map<Key, Entry, KeyHash> _putQueueMap;
    std::list<Entry> _putQueue;
    std::atomic<std::uint64_t> _queuedBytes{0};
    bool _workerRunning = false;
    // A batch is being written without the store lock.
    bool _batchInFlight = false;
    // A clean holds the generation: the worker takes no batch.
    bool _cleaning = false;
    // Commits waiting for the batch in flight or flushing: the worker takes no batch.
    int _commitsWaiting = 0;
    // A generation swap's renames are not known to be on the disk: the next
    // commit syncs the store directory first.
    bool _directoryUnsynced = false;
    // A sync failed and its recovery has not yet succeeded.
    bool _recoveryPending = false;
    std::chrono::milliseconds _workerIdleLimit{5000};
    std::shared_ptr<Inner> _inner;
    // Guards the _inner pointer for rawStorageUsed(), which does not take the
    // store lock; it is changed under both locks.
    mutable std::mutex _generationMutex;
    // One clean at a time.
    std::mutex _cleanMutex;
    bool _open = true;
    std::atomic<bool> _markedForDestruction{false};
    Promise<::Store::DestructionResult> _destructionPromise;
    std::unique_ptr<ConcurrentRunner> _runner;
};

} // namespace Dara
