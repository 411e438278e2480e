/*
 * Answers key-value calls from an ordered map through futures that finish at once or when a timer
 * fires. The usual path is to take the lock, let failInjected() spend a pending failure, compute
 * the answer from _entries and pass it to deliver(). The policy, when there is one, follows the
 * store's life: it is told of the store in the constructor, asked before a write, charged after an
 * insertion and told again in the destructor. markForDestruction() only sets a flag and hands out
 * a future; the removal itself waits for the destructor.
 */
#include "Wemba/Serialization/MemoryAsyncStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyValueFactory.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Success.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

MemoryAsyncStore::MemoryAsyncStore(const QString& configPath, std::shared_ptr<StoragePolicy> policy,
                                   Promise<void> loaded, QObject* parent,
                                   std::chrono::duration<long, std::ratio<1, 1000>> delay)
    : AsyncLocalStore(parent)
    , _delay(delay)
    , _configPath(configPath)
    , _destructionPromise(Promise<Store::DestructionResult>::defaultAbandonMessage())
    , _id(Store::UUID::fromJson(KeyValueFactory::parseConfig(configPath)))
    , _policy(std::move(policy))
{
    // Waiting with result() is possible here only because rawStorageUsed() bypasses the delay: a
    // timer on this thread could not fire while the constructor blocks. The map is still empty, so
    // the store registers with 0 bytes.
    if (_policy)
        _policy->registerStore(_id, this, rawStorageUsed().result());
    // The timer has the store as its context, so a store deleted before the delay is over never
    // runs the callback.
    if (_delay.count() <= 0)
        loaded.setResult();
    else
        QTimer::singleShot(std::chrono::milliseconds(_delay), this, [loaded] { loaded.setResult(); });
}

MemoryAsyncStore::~MemoryAsyncStore()
{
    if (_policy)
        _policy->unregisterStore(_id, this);
    // Removal is left to this point because the store may be used after it was marked. The
    // outcome, good or bad, travels through the promise: an exception leaving a destructor would
    // end the process.
    if (_marked.load()) {
        try {
            destroy();
            _destructionPromise.setResult(Store::DestructionResult());
        } catch (const Exception& e) {
            const RuntimeException framed =
                RuntimeException(e.event()).withFrame("Could not destroy all resources", {}, HERE);
            _destructionPromise.setResult(Store::DestructionResult(framed.event()));
        }
    }
}

template <typename T>
bool MemoryAsyncStore::failInjected(const Promise<T>& promise, const char* function) const
{
    if (!_failNext)
        return false;
    // Cleared before the promise fails, so one setFailNext(true) costs exactly one operation and
    // the one after it runs normally.
    _failNext = false;
    promise.setException(
        RuntimeException("Randomly generated exception for testing", {{"operation", QString::fromLatin1(function)}}, HERE));
    return true;
}

// The timer's callback holds its own copies of promise and value, so the answer is fixed at call
// time. With a 50 ms delay, a get() of a missing key still answers empty at 50 ms even if a put()
// stores that key at 10 ms.
template <typename T>
void MemoryAsyncStore::deliver(const Promise<T>& promise, const T& value) const
{
    if (_delay.count() <= 0) {
        promise.setResult(value);
        return;
    }
    QTimer::singleShot(std::chrono::milliseconds(_delay), this, [promise, value] { promise.setResult(value); });
}

void MemoryAsyncStore::deliver(const Promise<void>& promise) const
{
    if (_delay.count() <= 0) {
        promise.setResult();
        return;
    }
    QTimer::singleShot(std::chrono::milliseconds(_delay), this, [promise] { promise.setResult(); });
}

QFuture<bool> MemoryAsyncStore::has(const QByteArray& key) const
{
    Promise<bool> promise;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!failInjected(promise, "has"))
        deliver(promise, _entries.count(key) != 0);
    return promise.future();
}

// A missing key is not a failure but gives an empty array, which isEmpty() cannot tell from a
// stored empty value; has() can.
QFuture<QByteArray> MemoryAsyncStore::get(const QByteArray& key) const
{
    Promise<QByteArray> promise;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!failInjected(promise, "get")) {
        auto it = _entries.find(key);
        deliver(promise, it == _entries.end() ? QByteArray() : it->second);
    }
    return promise.future();
}

// The checks run in a fixed order: injected failure, policy, then presence. The policy is
// therefore asked even when the key is already there, and a refused write leaves map and
// accounting untouched.
QFuture<void> MemoryAsyncStore::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    Promise<void> promise;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (failInjected(promise, "put"))
        return promise.future();
    if (_policy && !_policy->mayWrite(uint64_t(value.size()))) {
        promise.setException(RuntimeException("May not write", {}, HERE));
        return promise.future();
    }
    const bool present = _entries.count(key) != 0;
    // This answer skips the delay.
    if (present && !overwrite)
        return success();
    // A present key keeps its value: this store never replaces one.
    if (!present) {
        // Usage grows only together with an insertion, so putting the same key twice is charged
        // once.
        _entries.emplace(key, value);
        if (_policy)
            _policy->incUsage(_id, uint64_t(value.size()));
    }
    deliver(promise);
    return promise.future();
}

QFuture<long long> MemoryAsyncStore::keyCount() const
{
    Promise<long long> promise;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!failInjected(promise, "keyCount"))
        deliver(promise, (long long)_entries.size());
    return promise.future();
}

// Pages through the keys in order, starting strictly after the given one, which need not exist.
// With keys a, b and c, nextKeys("a", 2) gives b and c, and nextKeys("aa", 1) gives b; passing the
// last key received continues the walk.
QFuture<List<QByteArray>> MemoryAsyncStore::nextKeys(const QByteArray& key, unsigned long count) const
{
    Promise<List<QByteArray>> promise;
    const int bound = boundedCount(count);
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!failInjected(promise, "nextKeys")) {
        List<QByteArray> result;
        for (auto it = _entries.upper_bound(key); it != _entries.end() && result.size() < bound; ++it)
            result.append(it->first);
        deliver(promise, result);
    }
    return promise.future();
}

QFuture<List<QByteArray>> MemoryAsyncStore::keys() const
{
    Promise<List<QByteArray>> promise;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!failInjected(promise, "keys")) {
        List<QByteArray> result;
        for (const auto& entry : _entries)
            result.append(entry.first);
        deliver(promise, result);
    }
    return promise.future();
}

// There is nothing to flush; the call still takes the failure switch and the delay, so callers see
// commits that are slow or fail.
QFuture<void> MemoryAsyncStore::commit()
{
    Promise<void> promise;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!failInjected(promise, "commit"))
        deliver(promise);
    return promise.future();
}

// Fails at once without looking at the failure switch, so a pending injected failure stays for the
// next operation.
QFuture<void> MemoryAsyncStore::clean(std::shared_ptr<AsyncStore::IteratorInterface>)
{
    return failure<void>(RuntimeException("Not implemented", {}, HERE));
}

QFuture<Store::DestructionResult> MemoryAsyncStore::markForDestruction()
{
    // Set before the failure switch is looked at, so the store stays marked even when this call
    // reports the injected failure.
    _marked.store(true);
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // The result is not needed: failed or still pending, the same promise supplies the future.
    failInjected(_destructionPromise, "markForDestruction");
    return _destructionPromise.future();
}

// Adds the lengths of keys and values: "ab" with "xyz" and "c" with an empty value make 6. It
// finishes the promise directly instead of through deliver(), because the constructor blocks on
// the answer.
QFuture<unsigned long> MemoryAsyncStore::rawStorageUsed() const
{
    Promise<unsigned long> promise;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!failInjected(promise, "rawStorageUsed")) {
        unsigned long total = 0;
        for (const auto& entry : _entries)
            total += (unsigned long)(entry.first.size() + entry.second.size());
        promise.setResult(total);
    }
    return promise.future();
}

// With a delay, answers arrive through timers on the store's thread, so code blocking on a future
// there would keep it from finishing. Without one no thread is involved, hence null.
QThread* MemoryAsyncStore::runningOn() const
{
    return _delay.count() > 0 ? thread() : nullptr;
}

// Passing false withdraws a failure that has not been spent yet.
void MemoryAsyncStore::setFailNext(bool failNext)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _failNext = failNext;
}

// The marker is written before the cleaning starts, and the policy forgets the id last. An
// exception from either directory step skips removeStore(), so the accounting keeps the id of a
// store whose directory may still exist.
void MemoryAsyncStore::destroy()
{
    const QString directory = QFileInfo(_configPath).absolutePath();
    AsyncStore::createDestroyFile(directory);
    AsyncStore::cleanDirectory(directory);
    if (_policy)
        _policy->removeStore(_id);
}
