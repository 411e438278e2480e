#pragma once

#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QFuture>

class QThread;

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ContentAddressed {

// Durable group commits of values whose keys the caller has already checked
// (a downloaded chunk hashed against the key it was asked for). One thread
// writes the values in the order they were handed in and commits them in
// batches: once a batch holds `bytes` bytes or `count` values, or
// `milliseconds` have passed since its first value was written, whichever
// comes first. A put's future
// finishes only after the commit that covers it succeeded, so what it
// acknowledges is on disk; a failed put or commit fails the futures it
// covers. A value handed in after another is never committed before it.
//
//   BatchWriter writer(cas);
//   writer.putChecked(keyFor(value), value, true);   // finishes once durable
//
// The store's one writer is held only while values are being written or wait
// for their commit, so that a cleanup can run in between.
//
// After a failed write or commit the next write waits, longer after each
// failure in a row (failureBackOff), so that a failing store is not asked
// again and again; a success ends the waiting.
//
// The destructor writes and commits what was handed in, then ends the thread,
// but never waits long for a store: once a write or commit failed, the values
// still queued fail at once; and when the store cannot answer in time (it
// answers on the thread that destroys the writer, or not within
// closingTimeout), the writes not yet acknowledged fail with "The batch
// writer is closing". What was acknowledged stays so.
class BatchWriter {
public:
    struct Policy {
        long long bytes = 8ll * 1024 * 1024;
        // Below the downloader's store window (100 chunks), so that a full
        // window never waits for the time limit.
        int count = 64;
        int milliseconds = 25;
    };

    // How long the destructor lets the thread write and commit the rest.
    static constexpr std::chrono::milliseconds closingTimeout{5000};
    // The wait before the next write after `failures` failures in a row:
    // 100 ms doubled per further failure, at most 5 s.
    static std::chrono::milliseconds failureBackOff(int failures);

    explicit BatchWriter(const ContentAddressed::Store& store, const Policy& policy);
    explicit BatchWriter(const ContentAddressed::Store& store);
    ~BatchWriter();
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Writes the value under key, which must be keyFor(value): the value is
    // not hashed again.
    QFuture<void> putChecked(const QByteArray& key, const QByteArray& value, bool overwrite);

    // Commits made so far (each covering one batch).
    uint64_t commits() const;
    const Policy& policy() const { return _policy; }

private:
    struct Entry {
        QByteArray key;
        QByteArray value;
        bool overwrite;
        Promise<void> promise;
    };

    // A wait of the thread for a store future that the destructor can end.
    struct StoreWait {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
    };

    void run();
    // Fails the queued values and, when abandoning, the written ones not yet
    // committed. Runs with the lock, which it releases while failing them.
    void failPending(std::unique_lock<std::mutex>& lock, bool written);
    // Waits for a store future, rethrowing its failure; throws once the
    // destructor gives up the writes. Runs without the lock.
    void waitForStore(const QFuture<void>& future);
    // Gives up the writes not yet acknowledged. With the lock held.
    void abandonLocked();
    // Writes one value: a failure is answered at once, else the value joins
    // the batch. Runs without the lock.
    void write(Entry& entry);
    // Commits the batch and answers its promises. Runs without the lock.
    void commitBatch();

    ContentAddressed::Store _store;
    const Policy _policy;
    // The thread on whose event loop the store answers; null when its
    // futures finish on their own.
    QThread* const _storeThread;
    // The store's writer while the thread holds one (thread only).
    std::optional<ContentAddressed::Writer> _writer;
    // Written and waiting for their commit (thread only).
    std::vector<Promise<void>> _batch;
    long long _batchBytes = 0;
    // When the batch's first value was written (thread only).
    std::chrono::steady_clock::time_point _batchStarted;
    // Failed writes and commits in a row, and when the next write may go
    // (thread only).
    int _failures = 0;
    std::chrono::steady_clock::time_point _nextWrite;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Entry> _queue;
    bool _stopping = false;
    // The destructor gave up waiting: nothing more goes to the store.
    bool _abandoning = false;
    // The thread has returned.
    bool _ended = false;
    // The store future the thread waits for, if it waits for one.
    std::shared_ptr<StoreWait> _storeWait;
    uint64_t _commits = 0;
    // Last member: started once everything above exists.
    std::thread _thread;
};

} // namespace ContentAddressed
