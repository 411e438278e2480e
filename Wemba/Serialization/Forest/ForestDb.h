#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/Forest/ForestEngine.h"
#include "Wemba/Util/Counter.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// One key-value file with fixed 32-byte keys: reads, writes with grouped
// commits, listings, and the maintenance of the file (compaction, clearing,
// and the clean that keeps only a given set of keys).
class ForestDb {
public:
    static constexpr uint64_t compactionUtilisationThresholdPerMille = 900;

    // The open file and its key-value table.
    class DbHandle {
    public:
        DbHandle() = default;
        ~DbHandle();
        DbHandle(const DbHandle&) = delete;
        DbHandle& operator=(const DbHandle&) = delete;

        static std::unique_ptr<DbHandle> construct(const QString& path);
        static bool recoverCompaction(const QString& path);

        QByteArray get(const QByteArray& key) const;
        bool has(const QByteArray& key) const;
        // A failure's cause (SQLite's words) goes into cause.
        bool put(const QByteArray& key, const QByteArray& value, QString* cause);
        uint64_t keyCount() const;
        uint64_t spaceUsed() const;
        bool commit(QString* cause = nullptr);
        bool cancelCompaction();
        bool compact();
        QString findRevisionFile(const QString& fileName) const;
        QMap<QString, QString> info() const;
        QMap<QString, QString> verifyConsistency() const;
        List<QByteArray> keys() const;
        List<QByteArray> nextKeys(const QByteArray& start, int count) const;

        ForestEngine::File* file = nullptr;
        ForestEngine::Kvs* kvs = nullptr;
        int64_t pendingDeletes = 0;
    };

    // Opens the file at path, creating it (and its directory) when missing.
    explicit ForestDb(const QString& path);
    ~ForestDb();
    ForestDb(const ForestDb&) = delete;
    ForestDb& operator=(const ForestDb&) = delete;

    static ForestEngine::Config getConfig();
    static bool destroy(const QString& path);

    // The path of the file as given at opening.
    const QString& path() const { return _path; }
    bool isValid() const;
    QByteArray get(const QByteArray& key) const;
    bool has(const QByteArray& key) const;
    bool put(const QByteArray& key, const QByteArray& value, bool overwrite);
    bool remove(const QByteArray& key);
    // Fails when a write since the last commit was lost (SQLite rolled it
    // back, as it does on a full disk) or the commit itself failed; either
    // way nothing is pending afterwards.
    bool commit();
    // The cause of the last failed put, remove or commit ("database or disk
    // is full").
    QString lastError() const;
    qint64 keyCount() const;
    uint64_t rawStorageUsed() const;
    List<QByteArray> keys() const;
    List<QByteArray> nextKeys(const QByteArray& start, int count) const;
    std::unique_ptr<ForestDb> clone() const;

    bool compact();
    QMap<QString, QString> info() const;
    QMap<QString, QString> verifyConsistency() const;
    bool clear();
    // Keeps exactly the keys the iterator yields; throws on every failure.
    void clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator, std::atomic_bool& stop);

    // The statistics of this instance (keys Put, Get, Delete).
    quint64 getAndResetCounter(Counter::StatKeys key);
    static int64_t instanceCount();

private:
    QByteArray getInternal(const QByteArray& key) const;
    List<QByteArray> keysInternal() const;
    // The engine's count of writes to this file through any instance.
    uint64_t fileWrites() const;
    bool write(const QByteArray& key, const QByteArray& value, Counter::StatKeys statistic);

    QString _path;
    std::unique_ptr<DbHandle> _handle;
    mutable std::recursive_mutex _mutex;
    uint32_t _uncommittedWrites = 0;
    QString _lastError;
    mutable Counter _counter{{Counter::Get, Counter::Put, Counter::Delete}};
    uint64_t _compactionMinFilesize = 0;
    // Writes and removals since a clean started copying; a clean that copied
    // while others wrote would lose those writes, so it gives up instead.
    uint64_t _writesDuringClean = 0;
    bool _cleaning = false;
};
