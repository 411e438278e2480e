#pragma once

#include "Wemba/Serialization/Store/DestructionResult.h"
#include "Wemba/Model/List.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>

#include <atomic>
#include <climits>
#include <memory>
#include <new>

class QThread;

// The asynchronous key-value store that every store type implements. Every
// operation returns at once; its future finishes when the work is done, on the
// caller's thread, on a worker, or through the event loop of runningOn().
//
// Keys are ordered bytewise over unsigned bytes, a prefix before the longer
// key. An absent key reads as an empty value.
class AsyncStore : public QObject {
    Q_OBJECT

public:
    // The keys a cleanup keeps. The store asks for batches of its own size until
    // an empty batch ends the walk; an Exception thrown here fails the cleanup.
    class IteratorInterface {
    public:
        virtual ~IteratorInterface() = default;
        virtual List<QByteArray> nextKeys(int count) = 0;
        virtual void reset() = 0;
    };

    explicit AsyncStore(QObject* parent = nullptr);
    ~AsyncStore() override;

    virtual QFuture<bool> has(const QByteArray& key) const = 0;
    virtual QFuture<QByteArray> get(const QByteArray& key) const = 0;
    virtual QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) = 0;
    // Makes this store hold what source holds under key; a value this store
    // already holds stays. The put runs on the "FutureConnector" thread.
    virtual QFuture<void> copy(const QByteArray& key, const AsyncStore* source);
    virtual QFuture<long long> keyCount() const = 0;
    // Up to count keys strictly greater than key, ascending.
    virtual QFuture<List<QByteArray>> nextKeys(const QByteArray& key, unsigned long count) const = 0;
    virtual QFuture<List<QByteArray>> keys() const = 0;
    virtual QFuture<void> commit() = 0;
    // Keeps exactly the keys the iterator yields.
    virtual QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator) = 0;
    virtual QFuture<void> compact();
    virtual QFuture<Store::DestructionResult> markForDestruction() = 0;
    virtual QFuture<unsigned long> rawStorageUsed() const = 0;
    // The thread whose event loop finishes this store's futures, or null.
    virtual QThread* runningOn() const = 0;
    virtual void close();

    // Removes "store.json", the "destroy" marker and then the (by now empty)
    // directory; throws on the first failure.
    static void cleanDirectory(const QString& directory);
    // The same removals; failures are logged at Error and the next step runs.
    static void cleanDirectory(const QString& directory, std::nothrow_t);
    // Creates the empty marker "destroy" in the directory (truncating one that
    // is there) and returns its path.
    static QString createDestroyFile(const QString& directory);

    // A listing count as a loop bound: counts beyond INT_MAX are INT_MAX, so a
    // sign-extended -1 from the facade lists without bound and never wraps to a
    // small or negative number.
    static int boundedCount(unsigned long count) { return count > INT_MAX ? INT_MAX : int(count); }

private:
    // Whether this store still exists, for copy()'s continuation on the
    // connector's thread; cleared when the store is destroyed. (A QPointer is
    // for the object's own thread only.)
    const std::shared_ptr<std::atomic<bool>> _present;
};
