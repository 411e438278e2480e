#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/KeyValue/Cleaner.h"
#include "Wemba/Serialization/KeyValue/KeySummary.h"
#include "Wemba/Serialization/KeyValue/Reader.h"
#include "Wemba/Serialization/KeyValue/Writer.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Promise.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QThread;

namespace KeyValue {

// The synchronous facade over an AsyncStore. It hands out readers, one shared
// writer and one shared cleaner, and never lets a writer and a running cleanup
// overlap: a cleaner is refused while a writer lives, and taking a writer
// aborts a running cleanup and waits for its end. Always owned by a
// std::shared_ptr.
class Store : public std::enable_shared_from_this<KeyValue::Store> {
public:
    explicit Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> store);
    ~Store();

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    // A negative count lists without bound.
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, int count) const;
    // Every key, waited for.
    List<QByteArray> keys() const;
    // The estimator over every key. The keys' summary (KeySummary) is built
    // by one scan on the first call and then kept up to date: the keys put
    // through this facade count from the next commit() on (an already
    // present or failed one after a look at the store's keys of its prefix).
    // A cleanup, which removes keys, drops the summary.
    SetDifferenceEstimator differenceEstimator() const;
    // An invertible Bloom filter of InvertibleBloomFilter::numBuckets(
    // expectedDifference) buckets over the 64-bit prefix of every key, from
    // the same summary.
    InvertibleBloomFilter prefixFilter(unsigned int expectedDifference) const;
    // Every key whose 64-bit prefix (KeySummary::prefixOf) is one of these:
    // for each prefix the summary holds, the range of the store's keys that
    // start with its eight bytes (and look-ups of the few keys below that
    // range it can be, unless the range holds as many as the summary
    // counts): the cost follows the prefixes asked for and their keys, not
    // the store's size. Works on stores that take only 32-byte keys.
    List<QByteArray> keysWithPrefixes(const std::vector<uint64_t>& prefixes) const;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite);
    QFuture<void> commit();
    QFuture<void> compact();
    bool clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator);
    bool isAborted() const;
    void abortCleanup();
    QThread* runningOn() const;
    QFuture<::Store::DestructionResult> markForDestruction();
    QFuture<unsigned long> rawStorageUsed() const;
    bool isCleanupAborted() const;

    KeyValue::Reader reader() const;
    std::shared_ptr<KeyValue::Writer> writer();
    // Null while a writer lives.
    std::shared_ptr<KeyValue::Cleaner> cleaner();

private:
    // Drops the abort promise and waits until no cleanup runs; _mutex is held.
    void abortCleanupLocked();
    bool onStoreThread() const;

    std::shared_ptr<AsyncStore> _store;
    mutable std::mutex _mutex;
    std::weak_ptr<KeyValue::Writer> _writer;
    std::weak_ptr<KeyValue::Cleaner> _cleaner;
    std::mutex _cleanupMutex;
    std::condition_variable _cleanupDone;
    std::optional<Promise<void>> _abortPromise;
    std::atomic<bool> _cleaning{false};
    // The thread running the cleanup, so that a nested call on it (from a
    // local event loop) neither waits for itself nor starts a second cleanup.
    std::atomic<QThread*> _cleaningThread{nullptr};
    // The summary, built when first asked for and brought up to date with
    // the committed puts; _summaryMutex is held.
    const KeySummary& summaryLocked() const;
    // The store's keys with the prefix, read from the store: the range of
    // the keys after its eight bytes padded with zeros to 32 bytes, then a
    // look-up of each key below that range it can be (shorter keys, and its
    // bytes followed by zeros), left out once the range holds the expected
    // count (when one is given, not negative).
    long long storedWithPrefix(uint64_t prefix) const;
    List<QByteArray> storedKeysWithPrefix(uint64_t prefix, long long expected = -1) const;

    // Forgets the summary and the recorded puts (a cleanup removes keys),
    // without waiting for a scan that runs.
    void dropSummary();

    // Recursive: a scan on the store's own thread spins a local event loop, in
    // which this thread may ask for the summary or commit again.
    mutable std::recursive_mutex _summaryMutex;
    mutable std::optional<KeySummary> _summary;
    // A scan overtaken by a cleanup: still the answer of the call that made it.
    mutable std::optional<KeySummary> _scanned;
    // The drop count when the summary's scan started.
    mutable uint64_t _summaryBuiltAt = 0;
    // Guards what put, commit and a drop touch, never held while waiting for
    // the store: puts are recorded from the first scan on, until a drop.
    mutable std::mutex _putMutex;
    mutable bool _recording = false;
    // Counts drops (under _putMutex), so that a summary from before one is
    // not used.
    mutable uint64_t _drops = 0;
    // Keys put since the last commit, and those put before it but not yet in
    // the summary, each with its put's future.
    mutable std::vector<std::pair<QByteArray, QFuture<void>>> _putKeys;
    mutable std::vector<std::pair<QByteArray, QFuture<void>>> _committedKeys;
};

} // namespace KeyValue
