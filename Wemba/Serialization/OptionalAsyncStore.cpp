/*
 * Passes store operations to a wrapped child under one mutex, and answers with failures once the
 * child is gone. The operations that return a future take the lock, test _store, then forward the
 * call or return a failed future. _store and _abortPromise are set up together and dropped
 * together by reset(). A running clean() watches the promise's future, which is how taking the
 * child back also stops the cleanup.
 */
#include "Wemba/Serialization/OptionalAsyncStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/AsyncThreadStore.h"
#include "Wemba/Serialization/KeyValue/AbortableIterator.h"

#include <QThread>

namespace {
const char* const noChild = "OptionalAsyncStore has no child store";
} // namespace

OptionalAsyncStore::OptionalAsyncStore(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>&& store)
    : AsyncStore(nullptr), _abortPromise(Promise<void>("The promise was destroyed before it finished."))
{
    if (!store)
        throw RuntimeException("OptionalAsyncStore can not wrap nullptr store", {}, HERE);
    // Qt allows the setParent() calls below only between objects of one thread.
    if (store->thread() != thread())
        throw RuntimeException("OptionalAsyncStore can not wrap cross-thread", {}, HERE);
    _store = std::move(store);
    // The wrapper takes the child's place in the object tree. The old parent has to be read before
    // the child is moved under the wrapper, or it would be lost.
    setParent(_store->parent());
    _store->setParent(this);
}

OptionalAsyncStore::~OptionalAsyncStore()
{
    // The promise goes first: dropping it ends the future that running iterators watch, so a
    // cleanup is told to stop before the child is destroyed.
    _abortPromise.reset();
    if (_store)
        _store.reset();
}

std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> OptionalAsyncStore::reset()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // Moving out leaves _store null, the state the other methods test for.
    std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> child = std::move(_store);
    _abortPromise.reset();
    return child;
}

QFuture<bool> OptionalAsyncStore::has(const QByteArray& key) const
{
    // The lock spans the null test and the call, so reset() on another thread cannot take the
    // child in between. It is released on return, while the future may still be pending.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->has(key) : failure<bool>(RuntimeException(noChild, {}, HERE));
}

QFuture<QByteArray> OptionalAsyncStore::get(const QByteArray& key) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->get(key) : failure<QByteArray>(RuntimeException(noChild, {}, HERE));
}

QFuture<void> OptionalAsyncStore::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->put(key, value, overwrite) : failure<void>(RuntimeException(noChild, {}, HERE));
}

QFuture<void> OptionalAsyncStore::copy(const QByteArray& key, const AsyncStore* source)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->copy(key, source) : failure<void>(RuntimeException(noChild, {}, HERE));
}

QFuture<long long> OptionalAsyncStore::keyCount() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->keyCount() : failure<long long>(RuntimeException(noChild, {}, HERE));
}

QFuture<List<QByteArray>> OptionalAsyncStore::nextKeys(const QByteArray& key, unsigned long count) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->nextKeys(key, count) : failure<List<QByteArray>>(RuntimeException(noChild, {}, HERE));
}

QFuture<List<QByteArray>> OptionalAsyncStore::keys() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->keys() : failure<List<QByteArray>>(RuntimeException(noChild, {}, HERE));
}

QFuture<void> OptionalAsyncStore::commit()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->commit() : failure<void>(RuntimeException(noChild, {}, HERE));
}

QFuture<void> OptionalAsyncStore::clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_store || !_abortPromise)
        return failure<void>(RuntimeException(noChild, {}, HERE));
    std::shared_ptr<AsyncStore::IteratorInterface> wrapped;
    try {
        // Each cleanup watches the same promise, so one reset() reaches them all. An exception
        // from the wrapping becomes a failed future.
        wrapped = std::make_shared<KeyValue::AbortableIterator>(std::move(iterator), _abortPromise->future());
    } catch (const Exception& e) {
        return failure<void>(e);
    }
    return _store->clean(wrapped);
}

QFuture<Store::DestructionResult> OptionalAsyncStore::markForDestruction()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->markForDestruction()
                  : failure<Store::DestructionResult>(RuntimeException(noChild, {}, HERE));
}

QFuture<unsigned long> OptionalAsyncStore::rawStorageUsed() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->rawStorageUsed() : failure<unsigned long>(RuntimeException(noChild, {}, HERE));
}

QThread* OptionalAsyncStore::runningOn() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _store ? _store->runningOn() : nullptr;
}

QFuture<bool> OptionalAsyncStore::remove(const QByteArray& key)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // Tested before the cast, so that a missing child and a child of another kind give different
    // errors.
    if (!_store)
        return failure<bool>(RuntimeException(noChild, {}, HERE));
    auto* remote = dynamic_cast<AsyncThreadStore*>(_store.get());
    return remote ? remote->remove(key) : failure<bool>(RuntimeException("Not implemented", {}, HERE));
}

bool OptionalAsyncStore::recordCreatedKeys(std::shared_ptr<CreatedKeys> record)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // A dynamic_cast of a null pointer yields null, so the one test below covers both no child and
    // a child of another type.
    auto* remote = dynamic_cast<AsyncThreadStore*>(_store.get());
    if (!remote)
        return false;
    remote->recordCreatedKeys(std::move(record));
    return true;
}
