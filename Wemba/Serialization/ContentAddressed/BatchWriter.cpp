#include "Wemba/Serialization/ContentAddressed/BatchWriter.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Util/FutureConnector.h"

#include <QThread>

#include <algorithm>

#include <pthread.h>

namespace ContentAddressed {

namespace {

RuntimeException closing()
{
    return RuntimeException(QStringLiteral("The batch writer is closing"), {}, HERE);
}

} // namespace

std::chrono::milliseconds BatchWriter::failureBackOff(int failures)
{
    if (failures <= 0)
        return std::chrono::milliseconds(0);
    const std::chrono::milliseconds doubled(100ll << std::min(failures - 1, 6));
    return std::min(doubled, std::chrono::milliseconds(5000));
}

BatchWriter::BatchWriter(const ContentAddressed::Store& store, const Policy& policy)
    : _store(store), _policy(policy), _storeThread(store.runningOn()), _thread([this] { run(); })
{
}

BatchWriter::BatchWriter(const ContentAddressed::Store& store) : BatchWriter(store, Policy()) {}

BatchWriter::~BatchWriter()
{
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _stopping = true;
        // A store that answers on this thread cannot answer while it waits
        // here.
        if (_storeThread && _storeThread == QThread::currentThread())
            abandonLocked();
        _wake.notify_all();
        if (!_wake.wait_for(lock, closingTimeout, [this] { return _ended; }))
            abandonLocked();
    }
    _thread.join();
}

void BatchWriter::abandonLocked()
{
    if (_abandoning)
        return;
    _abandoning = true;
    if (_storeWait) {
        std::lock_guard<std::mutex> waitLock(_storeWait->mutex);
        _storeWait->abandoned = true;
        _storeWait->finished.notify_all();
    }
    _wake.notify_all();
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
        // At the end a failing store is asked no more: the values still
        // queued fail at once, and so, once the destructor gave up, do the
        // written ones.
        if (_abandoning || (_stopping && _failures > 0 && !_queue.empty())) {
            const bool written = _abandoning;
            failPending(lock, written);
            if (written)
                break;
            continue;
        }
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
            // After a failure the next write waits its turn (the batch may
            // still age meanwhile).
            if (_failures > 0 && std::chrono::steady_clock::now() < _nextWrite) {
                auto until = _nextWrite;
                if (!_batch.empty())
                    until = std::min(until, _batchStarted + std::chrono::milliseconds(_policy.milliseconds));
                _wake.wait_until(lock, until);
                continue;
            }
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
                break;
            _wake.wait(lock);
            continue;
        }
        // Written values wait for their batch to fill or to age.
        _wake.wait_until(lock, _batchStarted + std::chrono::milliseconds(_policy.milliseconds));
    }
    _ended = true;
    _wake.notify_all();
}

void BatchWriter::failPending(std::unique_lock<std::mutex>& lock, bool written)
{
    std::deque<Entry> queued;
    queued.swap(_queue);
    std::vector<Promise<void>> batch;
    if (written) {
        batch.swap(_batch);
        _batchBytes = 0;
    }
    lock.unlock();
    const RuntimeException e = closing();
    if (!queued.empty() || !batch.empty())
        LOG_WARNING("The batch writer gave up writes at its end.", (int)queued.size(), (int)batch.size());
    for (const Entry& entry : queued)
        entry.promise.setException(e);
    for (const Promise<void>& promise : batch)
        promise.setException(e);
    // The writer of a store that cannot answer is given up too: its
    // unfinished write is not waited for.
    if (written)
        _writer.reset();
    lock.lock();
}

void BatchWriter::waitForStore(const QFuture<void>& future)
{
    // A store without a thread of its own finishes its futures by itself;
    // so does every store for a future already finished.
    if (_storeThread && !future.isFinished()) {
        const auto wait = std::make_shared<StoreWait>();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_abandoning)
                throw closing();
            _storeWait = wait;
        }
        const auto done = [wait] {
            std::lock_guard<std::mutex> lock(wait->mutex);
            wait->done = true;
            wait->finished.notify_all();
        };
        FutureConnector::instance()->connect(future, done, [done](const Exception&) { done(); });
        bool answered;
        {
            std::unique_lock<std::mutex> lock(wait->mutex);
            wait->finished.wait(lock, [&] { return wait->done || wait->abandoned; });
            answered = wait->done;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _storeWait.reset();
        }
        if (!answered)
            throw closing();
    }
    synchronize<void>(future, false);
}

void BatchWriter::write(Entry& entry)
{
    try {
        if (!_writer)
            _writer.emplace(_store.writer());
        waitForStore(_writer->putChecked(entry.key, entry.value, entry.overwrite));
    } catch (const Exception& e) {
        LOG_WARNING("A batched write failed.", e.message());
        ++_failures;
        _nextWrite = std::chrono::steady_clock::now() + failureBackOff(_failures);
        entry.promise.setException(e);
        return;
    }
    _failures = 0;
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
        ++_failures;
        _nextWrite = std::chrono::steady_clock::now() + failureBackOff(_failures);
        for (const Promise<void>& promise : batch)
            promise.setException(e);
        return;
    }
    for (const Promise<void>& promise : batch)
        promise.setResult();
}

} // namespace ContentAddressed
