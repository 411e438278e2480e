#include "Wemba/Serialization/Forest/ForestStore.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Success.h"

#include <QDir>
#include <QFileInfo>

#include <exception>

namespace {

const QString closedMessage = QStringLiteral("ForestStore is closed");

// The file of a store: "forest" beside a "store.json", else the path itself.
QString databasePath(const QString& path)
{
    if (path.endsWith(QLatin1String(".json")))
        return QDir(QFileInfo(path).absolutePath()).filePath(QStringLiteral("forest"));
    return path;
}

// A failure that names the file's own cause ("Could not commit: database or
// disk is full"), so that whoever reports it can say why.
RuntimeException withCause(const QString& what, const QString& cause)
{
    if (cause.isEmpty())
        return RuntimeException(what, {}, HERE);
    return RuntimeException(what + QStringLiteral(": ") + cause, {{"cause", cause}}, HERE);
}

} // namespace

ForestStore::ForestStore(const QString& path, QObject* parent)
    : AsyncLocalStore(parent),
      _configPath(path.endsWith(QLatin1String(".json")) ? path : QString()),
      _db(std::make_unique<ForestDb>(databasePath(path)))
{
}

ForestStore::ForestStore(const QString& configPath, std::unique_ptr<ForestDb> db, QObject* parent)
    : AsyncLocalStore(parent),
      _configPath(configPath),
      _db(std::move(db))
{
}

ForestStore::~ForestStore()
{
    close();
    // _runner, the last member, goes first and waits for a clean task that
    // has handed back _cleaning but has not yet ended.
}

ForestDb& ForestStore::openDb() const
{
    if (!_db)
        throw RuntimeException(closedMessage, {}, HERE);
    return *_db;
}

QFuture<bool> ForestStore::has(const QByteArray& key) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<bool>(RuntimeException(closedMessage, {}, HERE));
    return success<bool>(_db->has(key));
}

QFuture<QByteArray> ForestStore::get(const QByteArray& key) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<QByteArray>(RuntimeException(closedMessage, {}, HERE));
    return success<QByteArray>(_db->get(key));
}

QFuture<void> ForestStore::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<void>(RuntimeException(closedMessage, {}, HERE));
    if (!_db->put(key, value, overwrite))
        return failure<void>(withCause(QStringLiteral("Could not put"), _db->lastError()));
    return success();
}

QFuture<long long> ForestStore::keyCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<long long>(RuntimeException(closedMessage, {}, HERE));
    return success<long long>(_db->keyCount());
}

QFuture<List<QByteArray>> ForestStore::nextKeys(const QByteArray& key, unsigned long count) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<List<QByteArray>>(RuntimeException(closedMessage, {}, HERE));
    return success<List<QByteArray>>(_db->nextKeys(key, boundedCount(count)));
}

QFuture<List<QByteArray>> ForestStore::keys() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<List<QByteArray>>(RuntimeException(closedMessage, {}, HERE));
    return success<List<QByteArray>>(_db->keys());
}

QFuture<void> ForestStore::commit()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<void>(RuntimeException(closedMessage, {}, HERE));
    if (!_db->commit())
        return failure<void>(withCause(QStringLiteral("Could not commit"), _db->lastError()));
    return success();
}

QFuture<unsigned long> ForestStore::rawStorageUsed() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<unsigned long>(RuntimeException(closedMessage, {}, HERE));
    return success<unsigned long>((unsigned long)_db->rawStorageUsed());
}

QFuture<void> ForestStore::clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_cleaning)
        return failure<void>(RuntimeException("ForestStore is already cleaning", {}, HERE));
    if (!_db)
        return failure<void>(RuntimeException(closedMessage, {}, HERE));
    if (!iterator)
        return failure<void>(RuntimeException("Cleanup needs an iterator", {}, HERE));
    _cleaning = true;

    // The caller gets the future of a promise, not the pool task's own: a
    // cancelled pool task is skipped entirely, and then _cleaning would never
    // be handed back and close would wait for ever. This task always runs its
    // finishing steps; a cancel that comes before it starts only skips the
    // clean itself.
    Promise<void> promise;
    const QFuture<void> result = promise.future();
    ForestDb* db = _db.get();
    _runner.longRun([this, db, iterator, promise, result]() {
        std::unique_ptr<Exception> error;
        if (!result.isCanceled()) {
            try {
                // _db is deleted only while _cleaning is false, so it stays.
                db->clean(iterator, _closing);
            } catch (const Exception& e) {
                error.reset(e.clone());
            } catch (const std::exception& e) {
                error = std::make_unique<RuntimeException>(
                    QStringLiteral("Cleanup failed: %1").arg(QString::fromLocal8Bit(e.what())),
                    std::map<QString, QString>(), HERE);
            } catch (...) {
                error = std::make_unique<RuntimeException>("Cleanup failed", std::map<QString, QString>(), HERE);
            }
        }
        {
            std::lock_guard<std::mutex> finished(_mutex);
            _cleaning = false;
            _cleanFinished.notify_all();
        }
        // Nothing of the store is touched from here on.
        if (error)
            promise.setException(*error);
        else
            promise.setResult();
    });
    return result;
}

QFuture<Store::DestructionResult> ForestStore::markForDestruction()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_db)
        return failure<Store::DestructionResult>(RuntimeException(closedMessage, {}, HERE));
    _markedForDestruction = true;
    return _destructionPromise.future();
}

void ForestStore::close()
{
    // Only the first call does anything; setting the flag also stops a
    // running clean before the next key it would copy.
    if (_closing.exchange(true))
        return;
    std::unique_lock<std::mutex> lock(_mutex);
    _cleanFinished.wait(lock, [this] { return !_cleaning; });
    if (!_markedForDestruction) {
        _db.reset();
        return;
    }
    try {
        destroy();
        _destructionPromise.setResult(Store::DestructionResult());
    } catch (const Exception& e) {
        const RuntimeException failed =
            RuntimeException(e.event()).withFrame("Could not destroy all resources", {}, HERE);
        _destructionPromise.setResult(Store::DestructionResult(failed.event()));
    }
}

void ForestStore::destroy()
{
    if (_configPath.isEmpty()) {
        destroyForestDb();
        return;
    }
    // The marker comes first: a directory whose destruction stops half-way
    // is never loaded again.
    const QString directory = QFileInfo(_configPath).absolutePath();
    AsyncStore::createDestroyFile(directory);
    destroyForestDb();
    AsyncStore::cleanDirectory(directory);
}

void ForestStore::destroyForestDb()
{
    if (!_db)
        return;
    const QString path = _db->path();
    std::unique_ptr<ForestDb> db = std::move(_db);
    db.reset();
    if (!ForestDb::destroy(path))
        throw RuntimeException("Failed to destroy forest db files", {{"path", path}}, HERE);
}

bool ForestStore::hasConfig() const
{
    return !_configPath.isEmpty();
}

bool ForestStore::isValid() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return openDb().isValid();
}

QMap<QString, QString> ForestStore::info() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return openDb().info();
}

QMap<QString, QString> ForestStore::verifyConsistency() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return openDb().verifyConsistency();
}

ForestStore* ForestStore::clone(QObject* parent) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The file wrapper opens the second handle under its own lock, so the
    // opening never meets a clean's exchange of the file.
    return new ForestStore(_configPath, openDb().clone(), parent);
}
