/*
 * Spreads keys over child stores by key prefix and merges what the children answer. Work that
 * touches several children is passed to the store's thread with onStoreThread(), where a shared
 * accumulator counts the answers and finishes one promise, whose future the caller already holds.
 * Listing instead visits the children one after another, which keeps the keys sorted. Marking for
 * destruction only sets a flag: the destructor does the removal and finishes the destruction
 * future, so the store must be deleted before that future is waited for.
 */
#include "Wemba/Serialization/PartitionAsyncStore.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <algorithm>

namespace {

// Everything an operation that asks every child at once shares between its
// watchers: the answers so far and the promise.
template <typename T>
struct Accumulator {
    T sum = 0;
    size_t answered = 0;
    Promise<T> promise;
    size_t numChildren = 0;
};

struct ResultAccumulator {
    size_t finished = 0;
    Promise<void> promise;
    size_t numFutures = 0;
};

struct BooleanAccumulator {
    bool failed = false;
    size_t committed = 0;
    Promise<void> promise;
    size_t numChildren = 0;
};

} // namespace

PartitionAsyncStore::PartitionAsyncStore(std::vector<Child> children, const QString& path,
                                         unsigned long storageLimit, Promise<void> promise, QObject* parent)
    : AsyncStore(parent)
    , _watchers(new Watcher::Bag<PartitionAsyncStore>(this))
    , _path(path)
    , _destructionPromise(Promise<Store::DestructionResult>::defaultAbandonMessage())
    , _limiter(storageLimit)
{
    if (children.empty())
        throw RuntimeException("Store list is empty.", {}, HERE);
    std::vector<QFuture<void>> futures;
    for (const Child& child : children) {
        if (!std::get<0>(child))
            throw RuntimeException("Invalid store passed", {}, HERE);
        _children.push_back(std::get<0>(child));
        futures.push_back(std::get<1>(child));
    }
    completeLoadingProcess(futures, std::move(promise));
}

PartitionAsyncStore::~PartitionAsyncStore()
{
    if (_marked.load()) {
        QList<EventLog::Event> events;
        // An exception leaving a destructor would end the program, so a failure here becomes one
        // more event of the result.
        try {
            destroy(events);
        } catch (const Exception& e) {
            events.append(RuntimeException(e.event()).withFrame("Could not destroy all resources", {}, HERE).event());
        }
        Store::DestructionResult result;
        for (const EventLog::Event& event : events)
            result.append(event);
        // Futures of this promise are handed out by markForDestruction() alone, which also sets
        // the flag, so whoever holds one gets the result here.
        _destructionPromise.setResult(result);
    }
    delete _watchers;
    _watchers = nullptr;
    _children.clear();
}

// Reads the first four bytes as a big-endian number, so numeric order equals the byte order of
// keys, and divides it by the width of one child's range. With 4 children the width is 1073741824;
// a key starting with byte 0x80 and three zero bytes has prefix 2147483648 and goes to child 2.
// The result depends on numChildren, so a changed count would look for stored keys in the wrong
// child.
size_t PartitionAsyncStore::selectChild(const QByteArray& key, size_t numChildren)
{
    if (numChildren == 0)
        throw RuntimeException("numChildren needs to be positive", {}, HERE);
    if (key.size() < 4)
        throw RuntimeException("Key length should be at least 4 bytes", {}, HERE);
    const uint64_t width = (uint64_t(1) << 32) / uint64_t(numChildren);
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.constData());
    const uint64_t prefix =
        (uint64_t(bytes[0]) << 24) | (uint64_t(bytes[1]) << 16) | (uint64_t(bytes[2]) << 8) | uint64_t(bytes[3]);
    // With more children than prefixes per child the width is 0; the highest
    // prefixes would map beyond the last child: both go to the last one.
    if (width == 0)
        return std::min<uint64_t>(prefix, numChildren - 1);
    // With 3 children the width is 1431655765, and the prefix 4294967295 divides to 3, one past
    // the end; the minimum brings it back to 2.
    return size_t(std::min<uint64_t>(prefix / width, numChildren - 1));
}

template <typename Function>
void PartitionAsyncStore::onStoreThread(Function function) const
{
    // A call queued from another thread needs the store's thread to run its event loop. If the
    // store is destroyed first, Qt drops the queued call.
    QMetaObject::invokeMethod(const_cast<PartitionAsyncStore*>(this), std::move(function), Qt::AutoConnection);
}

// Counts loaded children up to numFutures; a failure skips the count, so success can no longer be
// reported. With three children, one of them loaded already, the loop leaves finished at 1 and the
// two watchers bring it to 3.
void PartitionAsyncStore::completeLoadingProcess(const std::vector<QFuture<void>>& futures, Promise<void> promise)
{
    auto state = std::make_shared<ResultAccumulator>();
    state->promise = promise;
    state->numFutures = futures.size();
    for (const QFuture<void>& future : futures) {
        if (future.isFinished()) {
            try {
                // The future is finished, so this does not block; it is called to rethrow an
                // exception stored in it.
                QFuture<void>(future).waitForFinished();
            } catch (const RuntimeException& e) {
                state->promise.setException(e.withFrame("Failed to load child store", {}, HERE));
                continue;
            }
            if (future.isCanceled()) {
                state->promise.setException(RuntimeException("Canceled", {}, HERE)
                                                .withFrame("Failed to load child store", {}, HERE));
                continue;
            }
            if (++state->finished == state->numFutures)
                state->promise.setResult();
            continue;
        }
        _watchers->watch(
            future,
            [state] {
                if (++state->finished == state->numFutures)
                    state->promise.setResult();
            },
            [state](const Exception& e) {
                state->promise.setException(
                    RuntimeException(e.message(), {}, HERE).withFrame("Failed to load child store", {}, HERE));
            });
    }
}

QFuture<bool> PartitionAsyncStore::has(const QByteArray& key) const
{
    try {
        // A key shorter than four bytes makes selectChild() throw, which reaches the caller as a
        // failed future.
        QSharedPointer<AsyncStore> child = _children.at(selectChild(key, _children.size()));
        return child->has(key);
    } catch (const Exception& e) {
        return failure<bool>(e);
    }
}

QFuture<QByteArray> PartitionAsyncStore::get(const QByteArray& key) const
{
    try {
        QSharedPointer<AsyncStore> child = _children.at(selectChild(key, _children.size()));
        return child->get(key);
    } catch (const Exception& e) {
        return failure<QByteArray>(e);
    }
}

QFuture<void> PartitionAsyncStore::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    Promise<void> promise;
    // Captured by value, as the call may run after put() has returned. Copies of the promise share
    // one state, so finishing the captured one finishes the returned future.
    onStoreThread([this, key, value, promise, overwrite] { validateAndPut(key, value, promise, overwrite); });
    return promise.future();
}

// Asks for the summed usage only when the limiter wants a check, and writes after the answer has
// arrived. skipCheck is the overwrite flag of put(), handed on to the child; it does not affect
// the limit check.
void PartitionAsyncStore::validateAndPut(const QByteArray& key, const QByteArray& value, Promise<void> promise,
                                         bool skipCheck)
{
    if (!_limiter.isCheckNeeded()) {
        putToChild(key, value, promise, skipCheck);
        return;
    }
    _watchers->watch(
        rawStorageUsed(),
        [this, key, value, promise, skipCheck](unsigned long used) {
            if (_limiter.isLimitReached(used)) {
                promise.setException(RuntimeException(
                    QStringLiteral("Storage limit has reached. Used space: %1").arg(used), {}, HERE));
                return;
            }
            putToChild(key, value, promise, skipCheck);
        },
        promise);
}

void PartitionAsyncStore::putToChild(const QByteArray& key, const QByteArray& value, Promise<void> promise,
                                     bool overwrite)
{
    try {
        QSharedPointer<AsyncStore> child = _children.at(selectChild(key, _children.size()));
        _watchers->watch(child->put(key, value, overwrite), promise, promise);
    } catch (const Exception& e) {
        promise.setException(e);
    }
}

QFuture<long long> PartitionAsyncStore::keyCount() const
{
    Promise<long long> promise;
    onStoreThread([this, promise] {
        const_cast<PartitionAsyncStore*>(this)->sumOverChildren(&AsyncStore::keyCount, promise);
    });
    return promise.future();
}

QFuture<unsigned long> PartitionAsyncStore::rawStorageUsed() const
{
    Promise<unsigned long> promise;
    onStoreThread([this, promise] {
        const_cast<PartitionAsyncStore*>(this)->sumOverChildren(&AsyncStore::rawStorageUsed, promise);
    });
    return promise.future();
}

// The call through ask is virtual, so each child answers with its own override. Children reporting
// 5, 7 and 0 leave the promise open until the third answer, which delivers 12. The counters are
// plain, so the callbacks have to run on one thread.
template <typename T>
void PartitionAsyncStore::sumOverChildren(QFuture<T> (AsyncStore::*ask)() const, Promise<T> promise)
{
    auto state = std::make_shared<Accumulator<T>>();
    state->promise = promise;
    state->numChildren = _children.size();
    for (const QSharedPointer<AsyncStore>& child : _children) {
        _watchers->watch(
            (child.data()->*ask)(),
            [state](T answer) {
                state->sum += answer;
                if (++state->answered == state->numChildren)
                    state->promise.setResult(state->sum);
            },
            state->promise);
    }
}

QFuture<void> PartitionAsyncStore::commit()
{
    Promise<void> promise;
    onStoreThread([this, promise] { commitImpl(promise); });
    return promise.future();
}

void PartitionAsyncStore::commitImpl(Promise<void> promise)
{
    auto state = std::make_shared<BooleanAccumulator>();
    state->promise = promise;
    state->numChildren = _children.size();
    // Every child starts before any answer is looked at.
    std::vector<QFuture<void>> futures;
    for (const QSharedPointer<AsyncStore>& child : _children)
        futures.push_back(child->commit());
    for (const QFuture<void>& future : futures) {
        _watchers->watch(
            future,
            [state] {
                if (state->failed)
                    return;
                if (++state->committed == state->numChildren)
                    state->promise.setResult();
            },
            [state](const Exception& e) {
                // The first failure decides the result; later answers of either kind are dropped.
                if (state->failed)
                    return;
                state->failed = true;
                state->promise.setException(e);
            });
    }
}

QFuture<List<QByteArray>> PartitionAsyncStore::nextKeys(const QByteArray& lastKey, unsigned long count) const
{
    Promise<List<QByteArray>> promise;
    const size_t numKeys = size_t(boundedCount(count));
    onStoreThread([this, lastKey, numKeys, promise] {
        const_cast<PartitionAsyncStore*>(this)->nextKeysImpl(lastKey, numKeys, promise);
    });
    return promise.future();
}

void PartitionAsyncStore::nextKeysImpl(const QByteArray& lastKey, size_t numKeys, Promise<List<QByteArray>> promise)
{
    size_t start = 0;
    try {
        // An empty last key starts at child 0. The key is checked before the count, so a key of
        // one to three bytes fails even when no keys are wanted.
        if (!lastKey.isEmpty())
            start = selectChild(lastKey, _children.size());
    } catch (const Exception& e) {
        promise.setException(e);
        return;
    }
    if (numKeys == 0) {
        promise.setResult(List<QByteArray>());
        return;
    }
    auto object = std::make_shared<NextKeysAccumulator>();
    object->child = start;
    object->promise = promise;
    object->numChildren = _children.size();
    object->numKeys = numKeys;
    getNextKeys(object, lastKey);
}

// Asks one child for the keys still missing, then moves on until there are enough or the children
// run out. For 5 keys, a child giving 3 is followed by a request for 2 to the next. A page shorter
// than asked is taken to mean that the child has no more keys.
void PartitionAsyncStore::getNextKeys(const std::shared_ptr<NextKeysAccumulator>& object, const QByteArray& lastKey)
{
    const QSharedPointer<AsyncStore>& child = _children.at(object->child);
    const unsigned long wanted = (unsigned long)(object->numKeys - size_t(object->keys.size()));
    _watchers->watch(
        child->nextKeys(lastKey, wanted),
        [this, object](const List<QByteArray>& page) {
            object->keys.append(page);
            if (size_t(object->keys.size()) > object->numKeys)
                object->keys = object->keys.mid(0, int(object->numKeys));
            if (size_t(object->keys.size()) == object->numKeys || object->child + 1 >= object->numChildren) {
                object->promise.setResult(object->keys);
                return;
            }
            ++object->child;
            // The next child's keys all sort after this child's, so its list is read from the
            // start.
            getNextKeys(object, QByteArray());
        },
        object->promise);
}

QFuture<List<QByteArray>> PartitionAsyncStore::keys() const
{
    Promise<List<QByteArray>> promise;
    // From the empty key, which sorts before every key.
    onStoreThread([this, promise] {
        const_cast<PartitionAsyncStore*>(this)->keysImpl(QByteArray(), List<QByteArray>(), promise);
    });
    return promise.future();
}

// Collects pages until an empty one arrives, each starting from the last key of the page before.
// This ends only if nextKeys() returns keys strictly after the given one. Full pages over 25000
// keys give 10000, 10000 and 5000 keys, then an empty page that finishes the promise.
void PartitionAsyncStore::keysImpl(const QByteArray& lastKey, List<QByteArray> keys,
                                   Promise<List<QByteArray>> promise)
{
    _watchers->watch(
        nextKeys(lastKey, keysPageSize),
        [this, keys, promise](const List<QByteArray>& page) mutable {
            if (page.isEmpty()) {
                promise.setResult(keys);
                return;
            }
            keys.append(page);
            keysImpl(page.last(), keys, promise);
        },
        promise);
}

QFuture<void> PartitionAsyncStore::clean(std::shared_ptr<AsyncStore::IteratorInterface>)
{
    return failure<void>(RuntimeException("Not implemented", {}, HERE));
}

QFuture<Store::DestructionResult> PartitionAsyncStore::markForDestruction()
{
    _marked.exchange(true);
    return _destructionPromise.future();
}

QThread* PartitionAsyncStore::runningOn() const
{
    return thread();
}

// Removes the children one at a time, then cleans the directory that holds them. Results go into
// events as they arrive, so the caller keeps those gathered before an exception.
void PartitionAsyncStore::destroy(QList<EventLog::Event>& events)
{
    // For a _path of /data/p/store.json this is /data/p.
    const QString directory = QFileInfo(_path).absolutePath();
    AsyncStore::createDestroyFile(directory);
    for (QSharedPointer<AsyncStore>& child : _children) {
        QFuture<Store::DestructionResult> destroyed = child->markForDestruction();
        // The only reference: the child is deleted here and its destructor
        // removes its data, which finishes the future.
        child.reset();
        destroyed.waitForFinished();
        // A canceled future can finish without a result, and there would be nothing to read.
        if (destroyed.resultCount() > 0)
            events.append(destroyed.result());
    }
    AsyncStore::cleanDirectory(directory);
}
