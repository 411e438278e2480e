#include "Wemba/Serialization/ContentAddressed/BatchWriter.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"

#include <pthread.h>

namespace ContentAddressed {

namespace {

// Waits on a store future from the batch thread, which runs no event loop:
// a store that answers through its own thread answers there.
void waitForStore(const QFuture<void>& future)
{
    synchronize<void>(future, false);
}

} // namespace

BatchWriter::BatchWriter(const ContentAddressed::Store& store, const Policy& policy)
    : _store(store), _policy(policy), _thread([this] { run(); })
{
}

BatchWriter::BatchWriter(const ContentAddressed::Store& store) : BatchWriter(store, Policy()) {}

BatchWriter::~BatchWriter()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

QFuture<void> BatchWriter::putChecked(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    Promise<void> promise;
    const QFuture<void> result = promise.future();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopping)
            return failure<void>(QStringLiteral("The batch writer is closing"));
        _queue.push_back(Entry{key, value, overwrite, promise});
    }
    _wake.notify_one();
    return result;
}

uint64_t BatchWriter::commits() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _commits;
}

void BatchWriter::run()
{
    pthread_setname_np(pthread_self(), "Batch writer");
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        const bool full = _batchBytes >= _policy.bytes || int(_batch.size()) >= _policy.count;
        const bool aged = !_batch.empty()
                          && std::chrono::steady_clock::now()
                                 >= _batchStarted + std::chrono::milliseconds(_policy.milliseconds);
        if (!_batch.empty() && (full || aged || (_stopping && _queue.empty()))) {
            lock.unlock();
            commitBatch();
            lock.lock();
            ++_commits;
            continue;
        }
        if (!_queue.empty()) {
            Entry entry = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            write(entry);
            lock.lock();
            continue;
        }
        if (_batch.empty()) {
            // Idle: the store's writer goes, so that a cleanup may run.
            if (_writer) {
                lock.unlock();
                _writer.reset();
                lock.lock();
                continue;
            }
            if (_stopping)
                return;
            _wake.wait(lock);
            continue;
        }
        // Written values wait for their batch to fill or to age.
        _wake.wait_until(lock, _batchStarted + std::chrono::milliseconds(_policy.milliseconds));
    }
}

void BatchWriter::write(Entry& entry)
{
    try {
        if (!_writer)
            _writer.emplace(_store.writer());
        waitForStore(_writer->putChecked(entry.key, entry.value, entry.overwrite));
    } catch (const Exception& e) {
        LOG_WARNING("A batched write failed.", e.message());
        entry.promise.setException(e);
        return;
    }
    // A batch ages from its first write, not from when its values came in:
    // values that queued up during the last commit start a full batch.
    if (_batch.empty())
        _batchStarted = std::chrono::steady_clock::now();
    _batchBytes += entry.value.size();
    _batch.push_back(entry.promise);
}

void BatchWriter::commitBatch()
{
    std::vector<Promise<void>> batch;
    batch.swap(_batch);
    _batchBytes = 0;
    try {
        if (!_writer)
            throw RuntimeException(QStringLiteral("No writer holds the batch"), {}, HERE);
        waitForStore(_writer->commit());
    } catch (const Exception& e) {
        LOG_WARNING("A batch commit failed.", e.message(), (int)batch.size());
        for (const Promise<void>& promise : batch)
            promise.setException(e);
        return;
    }
    for (const Promise<void>& promise : batch)
        promise.setResult();
}

} // namespace ContentAddressed
