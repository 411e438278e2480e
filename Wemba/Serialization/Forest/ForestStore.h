#pragma once

#include "Wemba/Serialization/AsyncLocalStore.h"
#include "Wemba/Serialization/Forest/ForestDb.h"
#include "Wemba/Util/ConcurrentRunner.h"
#include "Wemba/Util/Promise.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

// The asynchronous store over one Forest file. Every data operation runs at
// once on the caller's thread under the store's mutex and answers with a
// finished future; only the clean runs on a thread of Qt's global pool.
// markForDestruction only marks the store: close (or the destructor) removes
// the data and then finishes the destruction future.
//
// Opened on the path of a "store.json", the store uses the file "forest" in
// that directory; opened on any other path, that path is the file itself.
class ForestStore : public AsyncLocalStore {
public:
    ForestStore(const QString& path, QObject* parent);
    ~ForestStore() override;

    QFuture<bool> has(const QByteArray& key) const override;
    QFuture<QByteArray> get(const QByteArray& key) const override;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override;
    QFuture<long long> keyCount() const override;
    QFuture<List<QByteArray>> nextKeys(const QByteArray& key, unsigned long count) const override;
    QFuture<List<QByteArray>> keys() const override;
    QFuture<void> commit() override;
    QFuture<void> clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator) override;
    QFuture<Store::DestructionResult> markForDestruction() override;
    QFuture<unsigned long> rawStorageUsed() const override;
    void close() override;

    // Whether the store was opened from a store directory's "store.json".
    bool hasConfig() const;
    // These four throw "ForestStore is closed" on a closed store.
    bool isValid() const;
    QMap<QString, QString> info() const;
    QMap<QString, QString> verifyConsistency() const;
    // A second store object on the same file, owned by the caller.
    ForestStore* clone(QObject* parent) const;

private:
    // A store on a file that db already holds open.
    ForestStore(const QString& configPath, std::unique_ptr<ForestDb> db, QObject* parent);

    // Both run under _mutex, from close only.
    void destroy();
    void destroyForestDb();
    // The open file, or throws "ForestStore is closed"; under _mutex.
    ForestDb& openDb() const;

    // Standard primitives rather than Qt's, so that the thread sanitizer can
    // follow the clean task's hand-over to close.
    mutable std::mutex _mutex;
    std::atomic<bool> _markedForDestruction{false};
    Promise<Store::DestructionResult> _destructionPromise;
    QString _configPath;
    std::unique_ptr<ForestDb> _db;
    std::atomic<bool> _cleaning{false};
    std::atomic<bool> _closing{false};
    std::condition_variable _cleanFinished;
    // Last member: its destructor waits for the clean task before the others go.
    ConcurrentRunner _runner;
};
