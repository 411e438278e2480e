#include "Wemba/Serialization/AsyncThreadStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Success.h"

#include <QMetaObject>
#include <QMetaType>
#include <QThread>

#include <mutex>

namespace {

// The names under which the hand-over passes its arguments through queued
// calls, registered once per process.
void registerTypes()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        qRegisterMetaType<unsigned long>("size_t");
        qRegisterMetaType<Promise<bool>>("Promise<bool>");
        qRegisterMetaType<Promise<QByteArray>>("Promise<QByteArray>");
        qRegisterMetaType<Promise<List<QByteArray>>>("Promise<List<QByteArray>>");
        qRegisterMetaType<Promise<qint64>>("Promise<qint64>");
        qRegisterMetaType<Promise<uint64_t>>("Promise<uint64_t>");
        qRegisterMetaType<Promise<void>>("Promise<void>");
        qRegisterMetaType<const AsyncStore*>("const AsyncStore*");
        // keys() hands its (empty) start list over under this name.
        qRegisterMetaType<List<QByteArray>>("List<QByteArray>");
    });
}

// The start of the full listing: every key the stores hold sorts after it.
const QByteArray& listingStart()
{
    static const QByteArray start(32, '\0');
    return start;
}

} // namespace

AsyncThreadStore::AsyncThreadStore(unsigned long storageLimit, QObject* parent)
    : AsyncStore(parent), _limiter(storageLimit)
{
    registerTypes();
}

AsyncThreadStore::~AsyncThreadStore() = default;

// Each hand-over invokes the method by name with the automatic connection: a
// caller on the store's thread runs it before the future is returned, any
// other caller posts it to the store's thread. When the method cannot be
// invoked, the promise goes away unfinished and its future fails with the
// abandon message.

QFuture<bool> AsyncThreadStore::has(const QByteArray& key) const
{
    Promise<bool> promise;
    QMetaObject::invokeMethod(const_cast<AsyncThreadStore*>(this), "has", Qt::AutoConnection, Q_ARG(QByteArray, key),
                              Q_ARG(Promise<bool>, promise));
    return promise.future();
}

QFuture<QByteArray> AsyncThreadStore::get(const QByteArray& key) const
{
    Promise<QByteArray> promise;
    QMetaObject::invokeMethod(const_cast<AsyncThreadStore*>(this), "get", Qt::AutoConnection, Q_ARG(QByteArray, key),
                              Q_ARG(Promise<QByteArray>, promise));
    return promise.future();
}

QFuture<void> AsyncThreadStore::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    Promise<void> promise;
    QMetaObject::invokeMethod(this, overwrite ? "put" : "putMaybe", Qt::AutoConnection, Q_ARG(QByteArray, key),
                              Q_ARG(QByteArray, value), Q_ARG(Promise<void>, promise));
    return promise.future();
}

QFuture<void> AsyncThreadStore::copy(const QByteArray& key, const AsyncStore* source)
{
    Promise<void> promise;
    QMetaObject::invokeMethod(this, "copy", Qt::AutoConnection, Q_ARG(QByteArray, key),
                              Q_ARG(const AsyncStore*, source), Q_ARG(Promise<void>, promise));
    return promise.future();
}

QFuture<long long> AsyncThreadStore::keyCount() const
{
    Promise<qint64> promise;
    QMetaObject::invokeMethod(const_cast<AsyncThreadStore*>(this), "keyCount", Qt::AutoConnection,
                              Q_ARG(Promise<qint64>, promise));
    return promise.future();
}

QFuture<List<QByteArray>> AsyncThreadStore::nextKeys(const QByteArray& lastKey, unsigned long numKeys) const
{
    Promise<List<QByteArray>> promise;
    QMetaObject::invokeMethod(const_cast<AsyncThreadStore*>(this), "nextKeys", Qt::AutoConnection,
                              Q_ARG(QByteArray, lastKey), Q_ARG(size_t, numKeys),
                              Q_ARG(Promise<List<QByteArray>>, promise));
    return promise.future();
}

QFuture<List<QByteArray>> AsyncThreadStore::keys() const
{
    Promise<List<QByteArray>> promise;
    QMetaObject::invokeMethod(const_cast<AsyncThreadStore*>(this), "collectKeys", Qt::AutoConnection,
                              Q_ARG(QByteArray, listingStart()), Q_ARG(List<QByteArray>, List<QByteArray>()),
                              Q_ARG(Promise<List<QByteArray>>, promise));
    return promise.future();
}

QFuture<void> AsyncThreadStore::commit()
{
    return success();
}

QFuture<void> AsyncThreadStore::clean(std::shared_ptr<AsyncStore::IteratorInterface>)
{
    return failure<void>(QStringLiteral("Not implemented"));
}

QFuture<bool> AsyncThreadStore::remove(const QByteArray& key)
{
    Promise<bool> promise;
    QMetaObject::invokeMethod(this, "remove", Qt::AutoConnection, Q_ARG(QByteArray, key),
                              Q_ARG(Promise<bool>, promise));
    return promise.future();
}

QFuture<unsigned long> AsyncThreadStore::rawStorageUsed() const
{
    Promise<uint64_t> promise;
    QMetaObject::invokeMethod(const_cast<AsyncThreadStore*>(this), "rawStorageUsed", Qt::AutoConnection,
                              Q_ARG(Promise<uint64_t>, promise));
    return promise.future();
}

QThread* AsyncThreadStore::runningOn() const
{
    return thread();
}

void AsyncThreadStore::copy(const QByteArray&, const AsyncStore*, Promise<void> promise)
{
    promise.setException(RuntimeException("AsyncThreadStore::copy() is not implemented", {}, HERE));
}

void AsyncThreadStore::remove(const QByteArray&, Promise<bool> promise)
{
    promise.setException(RuntimeException("Not implemented", {}, HERE));
}

void AsyncThreadStore::putMaybe(const QByteArray& key, const QByteArray& value, Promise<void> promise)
{
    std::shared_ptr<CreatedKeys> record;
    {
        QMutexLocker locker(&_createdKeysMutex);
        record = _createdKeys;
    }
    // The caller is on the store's thread: has() goes straight to the derived
    // store. A recorded write asks the store itself, so that an object it
    // holds is never taken for one this write creates.
    QFuture<bool> present;
    if (record) {
        Promise<bool> asked;
        hasOnServer(key, asked);
        present = asked.future();
    } else {
        present = has(key);
    }
    _watchers.watch(
        present,
        [this, key, value, promise, record](bool found) {
            if (found) {
                promise.setResult();
                return;
            }
            if (!record) {
                put(key, value, promise);
                return;
            }
            Promise<void> written;
            put(key, value, written);
            _watchers.watch(
                written.future(),
                [key, promise, record] {
                    record->add(key);
                    promise.setResult();
                },
                promise);
        },
        promise);
}

void AsyncThreadStore::hasOnServer(const QByteArray& key, Promise<bool> promise) const { has(key, promise); }

void AsyncThreadStore::recordCreatedKeys(std::shared_ptr<CreatedKeys> record)
{
    QMutexLocker locker(&_createdKeysMutex);
    _createdKeys = std::move(record);
}

void AsyncThreadStore::collectKeys(const QByteArray& lastKey, List<QByteArray> keys, Promise<List<QByteArray>> promise)
{
    _watchers.watch(
        nextKeys(lastKey, listingPageSize),
        [this, lastKey, keys, promise](const List<QByteArray>& page) mutable {
            if (page.isEmpty()) {
                promise.setResult(keys);
                return;
            }
            // A page that does not move past its start would be asked for
            // again and again.
            if (!(lastKey < page.last())) {
                promise.setException(RuntimeException("Key listing does not advance", {}, HERE));
                return;
            }
            keys.append(page);
            collectKeys(page.last(), std::move(keys), promise);
        },
        promise);
}
