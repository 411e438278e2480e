/*
 * Carries file locks between callers, the realm and the cache. An acquire goes to the realm, and
 * its answer fills the cache before the caller's future completes; a release clears the cache
 * first and then informs the realm. The cache's signals drive the rest: a warning sends a renewal,
 * and an expiry removes the lock and notifies listeners. Acquires and releases may overlap on
 * several threads, so _pending, under its own mutex, records whether a file was released after an
 * acquire was sent.
 */
#include "Pylvan/FileLock/Client.h"

#include "Pylvan/FileLock/Constants.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

using Update = RPC::Catalogue::FileLockService::Update;

// The unreadable elements of one acquire answer logged one by one; the rest
// are only counted.
constexpr int loggedBadElements = 16;

} // namespace

FileLock::Client::Client(RPC::Hub& hub, const PeerKey& realmKey, QObject* parent, Realm::Clock& clock)
    : QObject(parent), _sender(hub, this), _hub(hub), _clock(clock), _realmKey(realmKey),
      _lease(hub.lease(realmKey)), _ownKey(hub.peerKey()), _cache(new Cache(this, clock))
{
    // Queued connections let timerExpired finish before a handler runs, so the table may have
    // changed by then and the handlers consult it again. The cache is a child object and is
    // destroyed with the client.
    connect(_cache, &Cache::lockAboutToExpire, this, &Client::onLockAboutToExpire, Qt::QueuedConnection);
    connect(_cache, &Cache::lockExpired, this, &Client::onLockExpired, Qt::QueuedConnection);
}

FileLock::Client::~Client() = default;

QJsonObject FileLock::Client::message(const Lock& lock)
{
    QJsonObject json = lock.toJson();
    json.insert(QStringLiteral("version"), QLatin1String(Constants::version));
    return json;
}

QFuture<bool> FileLock::Client::acquireLock(const QByteArray& projectUuid, const QString& path,
                                            const std::optional<QDateTime>& expiration)
{
    const QDateTime until = expiration ? *expiration : _clock.now().addSecs(Constants::lockSeconds);
    Promise<bool> promise;
    const QFuture<bool> future = promise.future();
    if (!_hub.isConnectedTo(_realmKey)) {
        LOG_NOTICE("Not connected to realm. Acquire lock since we are working offline.");
        promise.setResult(true);
        return future;
    }
    std::optional<Lock> lock;
    try {
        lock.emplace(_ownKey, projectUuid, path, until, State::Locked, _clock);
    } catch (const Exception& e) {
        promise.setException(e);
        return future;
    }
    // The match ignores expirations, so asking again with a later one returns true without
    // extending the held lock.
    if (_cache->find(*lock)) {
        LOG_NOTICE("Already have the lock.");
        promise.setResult(true);
        return future;
    }
    const FileKey file(projectUuid, path);
    // Counted before sending, since the answer may be handled on the client's thread before send
    // returns here.
    const quint64 releasesAtSend = acquireSent(file);
    const Lock requested = *lock;
    _sender.send<Update>(
        _realmKey, message(*lock),
        [this, promise, requested, file, releasesAtSend](const QJsonObject& answer) {
            onAcquireAnswer(answer, promise, requested, acquireAnswered(file, releasesAtSend));
        },
        [this, promise, file, releasesAtSend](const Exception& e) {
            // A failed call is counted as answered too, or the file's entry would stay in
            // _pending.
            acquireAnswered(file, releasesAtSend);
            promise.setException(e);
        });
    return future;
}

quint64 FileLock::Client::acquireSent(const FileKey& file)
{
    QMutexLocker locker(&_pendingMutex);
    Pending& pending = _pending[file];
    ++pending.acquires;
    return pending.releases;
}

// Compares the release count with the one noted at sending. If A is sent at count 0, a release
// makes it 1 and B is then sent at count 1, A's answer yields true and B's yields false.
bool FileLock::Client::acquireAnswered(const FileKey& file, quint64 releasesAtSend)
{
    QMutexLocker locker(&_pendingMutex);
    const auto it = _pending.find(file);
    if (it == _pending.end())
        return false;
    const bool released = it->releases != releasesAtSend;
    // The last answer drops the entry together with its release count; no waiting acquire holds an
    // older count by then, so counting can start again from 0.
    if (--it->acquires <= 0)
        _pending.erase(it);
    return released;
}

// Runs after the answer's locks are merged, so the update removes the own lock if the answer
// listed it. Other devices' locks from the same answer stay in the cache.
void FileLock::Client::releaseGranted(const Lock& requested)
{
    std::optional<Lock> own;
    try {
        own.emplace(_ownKey, requested.projectUuid(), requested.path(), _clock.now().addSecs(Constants::lockSeconds),
                    State::Released, _clock);
    } catch (const Exception&) {
        return;
    }
    _cache->update(*own);
    if (_hub.isConnectedTo(_realmKey))
        _sender.send<Update>(_realmKey, message(*own), [](const QJsonObject&) {});
}

void FileLock::Client::onAcquireAnswer(const QJsonObject& answer, const Promise<bool>& promise, const Lock& requested,
                                       bool releasedMeanwhile)
{
    // A missing or non-boolean result counts as a refusal, and the listed locks are then not read.
    const bool result = answer.value(QLatin1String("result")).toBool(false);
    if (result) {
        int unreadable = 0;
        int refused = 0;
        const QJsonArray locks = answer.value(QLatin1String("locks")).toArray();
        for (const QJsonValue& element : locks) {
            std::optional<Lock> lock;
            try {
                lock.emplace(Lock::fromJson(element.toObject(), _clock));
            } catch (const Exception& e) {
                // One unreadable element does not stop the others from being merged. With 20 of
                // them, 16 get a line each and one closing line gives the total of 20.
                if (++unreadable <= loggedBadElements)
                    LOG_ERROR("Failed to update lock received from server.", e.message());
                continue;
            }
            const Cache::UpdateResult updated = _cache->update(*lock);
            // The caller learns of its own lock through the future, not through this signal. That
            // lock enters the cache here only when the answer lists it, and renewal depends on its
            // being there.
            if (updated == Cache::Added && lock->peer() != _ownKey)
                emit fileLocked(lock->projectUuid(), lock->path(), lock->peer(), _realmKey);
            else if (updated == Cache::Refused)
                ++refused;
        }
        if (unreadable > loggedBadElements)
            LOG_ERROR("More locks received from server were unreadable than were logged.", unreadable);
        if (refused > 0)
            LOG_WARNING("The lock cache of the realm is full; locks received from server were not kept.", refused,
                        _realmKey.toTag());
        // Released before the grant came: the caller no longer wants it.
        if (releasedMeanwhile)
            releaseGranted(requested);
    }
    // Set last, so that a caller acting on the result finds the cache already updated. It stays
    // true even when a release in the meantime has undone the grant.
    promise.setResult(result);
}

void FileLock::Client::releaseLock(const QByteArray& projectUuid, const QString& path)
{
    {
        QMutexLocker locker(&_pendingMutex);
        const auto it = _pending.find(FileKey(projectUuid, path));
        // Counted before the cache is touched, so an answer counted after this point sees the
        // release. Without a waiting acquire there is nothing to undo, and no entry is made.
        if (it != _pending.end())
            ++it->releases;
    }
    std::optional<Lock> own;
    try {
        own.emplace(_ownKey, projectUuid, path, _clock.now().addSecs(Constants::lockSeconds), State::Released,
                    _clock);
    } catch (const Exception&) {
        // A path or uuid that no lock can have: nothing is held on it.
        return;
    }
    const Cache::UpdateResult removed = _cache->update(*own);
    // The list is a snapshot, so the table can lose entries during the loop. Other devices' locks
    // are dropped locally only; the message below names just the own lock.
    for (Lock other : _cache->findByFileInfo(projectUuid, path)) {
        other.setState(State::Released);
        _cache->update(other);
    }
    if (removed == Cache::Removed && _hub.isConnectedTo(_realmKey))
        _sender.send<Update>(_realmKey, message(*own), [](const QJsonObject&) {});
}

void FileLock::Client::onLockAboutToExpire(FileLock::Lock lock)
{
    if (lock.peer() != _ownKey)
        return;
    const QString path = lock.path();
    // The warning was queued, so the lock may have been released since it was emitted.
    if (!_cache->find(lock)) {
        LOG_ERROR("No lock found for file {path}", path);
        return;
    }
    if (!_hub.isConnectedTo(_realmKey)) {
        LOG_NOTICE("Failed to update lease for file {path} since not connected to realm.", path);
        return;
    }
    // This changes the handler's copy; the cached lock moves only once the realm agrees. A lock
    // ending at 12:00 is warned of at 11:56 and requested until 12:26; if the realm refuses, the
    // cache keeps 12:00.
    lock.updateExpiration(_clock.now().addSecs(Constants::lockSeconds), _clock);
    lock.setState(State::Locked);
    _sender.send<Update>(_realmKey, message(lock), [this, lock](const QJsonObject& answer) {
        if (answer.value(QLatin1String("result")).toBool(false))
            _cache->update(lock);
    });
}

void FileLock::Client::onLockExpired(FileLock::Lock lock)
{
    lock.setState(State::Released);
    // A second report of the same ended lock finds nothing held and stops here, so listeners are
    // not told twice.
    if (_cache->update(lock) != Cache::Removed)
        return;
    if (lock.peer() == _ownKey)
        emit forceReleaseLock(lock.projectUuid(), lock.path());
    else
        emit fileReleased(lock.projectUuid(), lock.path(), lock.peer(), _realmKey);
}

QJsonObject FileLock::Client::handleUpdateRequest(const PeerKey& caller, const QJsonObject& request)
{
    Q_UNUSED(caller);
    std::optional<Lock> lock;
    try {
        lock.emplace(Lock::fromJson(request, _clock));
    } catch (const Exception& e) {
        // The realm's text is a value of the line, never its template.
        LOG_ERROR("Failed to read the lock of a pushed update.", e.message());
        return QJsonObject();
    }
    switch (_cache->update(*lock)) {
    case Cache::Added:
        emit fileLocked(lock->projectUuid(), lock->path(), lock->peer(), _realmKey);
        break;
    case Cache::Removed:
        emit fileReleased(lock->projectUuid(), lock->path(), lock->peer(), _realmKey);
        break;
    case Cache::Refused:
        LOG_WARNING("The lock cache of the realm is full; a pushed lock was not kept.", _realmKey.toTag());
        break;
    // Updated, Unchanged and Expired leave the file's holders as they were, so no signal is due.
    default:
        break;
    }
    return QJsonObject();
}
