#pragma once

#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QFuture>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
// for their commit, so that a cleanup can run in between. The destructor
// writes and commits what was handed in, then ends the thread.
class BatchWriter {
public:
    struct Policy {
        long long bytes = 8ll * 1024 * 1024;
        // Below the downloader's store window (100 chunks), so that a full
        // window never waits for the time limit.
        int count = 64;
        int milliseconds = 25;
    };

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

    void run();
    // Writes one value: a failure is answered at once, else the value joins
    // the batch. Runs without the lock.
    void write(Entry& entry);
    // Commits the batch and answers its promises. Runs without the lock.
    void commitBatch();

    ContentAddressed::Store _store;
    const Policy _policy;
    // The store's writer while the thread holds one (thread only).
    std::optional<ContentAddressed::Writer> _writer;
    // Written and waiting for their commit (thread only).
    std::vector<Promise<void>> _batch;
    long long _batchBytes = 0;
    // When the batch's first value was written (thread only).
    std::chrono::steady_clock::time_point _batchStarted;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Entry> _queue;
    bool _stopping = false;
    uint64_t _commits = 0;
    // Last member: started once everything above exists.
    std::thread _thread;
};

} // namespace ContentAddressed
