/*
 * Puts an event loop between the caller and a MemoryStore: an operation is posted to the thread
 * this object lives on, run there, and its outcome moved into a promise whose future the caller
 * already holds. later() does this for results and laterVoid() for futures without one;
 * markForDestruction() alone is passed straight on. The owning thread must run its event loop, and
 * blocking that thread on a returned future would wait forever.
 */
#pragma once

#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Util/Promise.h"

#include <QMetaObject>
#include <QThread>

#include <atomic>

namespace TestSupport {

// A store bound to its thread: it keeps its entries in a memory store but
// finishes every future through the event loop of the thread it lives on, as
// a store with its own thread does. runningOn() is that thread.
class ThreadStore : public AsyncStore {
public:
    // As a child object the memory store is deleted with this one and follows it when it is moved
    // to another thread.
    explicit ThreadStore(QObject* parent = nullptr) : AsyncStore(parent), _inner(new MemoryStore(this)) {}

    // The lambda copies the key, since it runs after the caller's reference may be gone.
    QFuture<bool> has(const QByteArray& key) const override { return later([=] { return _inner->has(key); }); }
    QFuture<QByteArray> get(const QByteArray& key) const override
    {
        return later([=] { return _inner->get(key); });
    }
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override
    {
        return laterVoid([=] { return _inner->put(key, value, overwrite); });
    }
    QFuture<long long> keyCount() const override { return later([=] { return _inner->keyCount(); }); }
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, unsigned long count) const override
    {
        return later([=] { return _inner->nextKeys(key, count); });
    }
    QFuture<List<QByteArray>> keys() const override
    {
        // Counted at the call on the caller's thread, before the work is queued, hence the atomic.
        ++_keysCalls;
        return later([=] { return _inner->keys(); });
    }
    QFuture<void> commit() override { return laterVoid([=] { return _inner->commit(); }); }
    QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator) override
    {
        // The copied shared pointer keeps the iterator alive until the queued call has run.
        return laterVoid([=] { return _inner->clean(iterator); });
    }
    QFuture<Store::DestructionResult> markForDestruction() override { return _inner->markForDestruction(); }
    QFuture<unsigned long> rawStorageUsed() const override
    {
        return later([=] { return _inner->rawStorageUsed(); });
    }
    QThread* runningOn() const override { return thread(); }

    int keysCalls() const { return _keysCalls; }

private:
    // Runs the operation on this store's thread, from its event loop, and
    // finishes the returned future with its outcome there.
    template <typename Operation>
    auto later(Operation operation) const -> decltype(operation())
    {
        using Future = decltype(operation());
        using T = decltype(std::declval<Future>().result());
        // The copy of the promise in the lambda and the future returned here share one state,
        // which links the two threads.
        Promise<T> promise;
        Future result = promise.future();
        // The queued connection defers the work even when the caller is already on the store's
        // thread. The cast is needed because invokeMethod takes a non-const object.
        QMetaObject::invokeMethod(
            const_cast<ThreadStore*>(this),
            [promise, operation]() mutable {
                Future future = operation();
                try {
                    // result() waits for the inner future and rethrows its exception, which the
                    // handler passes on.
                    promise.setResult(future.result());
                } catch (const Exception& e) {
                    promise.setException(e);
                }
            },
            Qt::QueuedConnection);
        return result;
    }

    // Separate from later() because a void future has no result to hand over.
    QFuture<void> laterVoid(std::function<QFuture<void>()> operation) const
    {
        Promise<void> promise;
        QFuture<void> result = promise.future();
        QMetaObject::invokeMethod(
            const_cast<ThreadStore*>(this),
            [promise, operation]() mutable {
                QFuture<void> future = operation();
                try {
                    // This rethrows a stored exception, so setResult() is reached only after
                    // success.
                    future.waitForFinished();
                    promise.setResult();
                } catch (const Exception& e) {
                    promise.setException(e);
                }
            },
            Qt::QueuedConnection);
        return result;
    }

    MemoryStore* _inner;
    mutable std::atomic<int> _keysCalls{0};
};

} // namespace TestSupport
