#pragma once

#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Wemba/Cryptography/PublicKey.h"

#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class PylvanEventLog;
class StoragePolicy;

// The "StoreCleanup thread" worker of the project database: it destroys the
// stores that removed projects have moved into the store-cleanup directory
// ("storeCleaner" in the data directory), once an hour and whenever asked.
// A directory entry is a store directory with its "store.json" (its
// "destroy" marker is removed first); a plain file is a single Forest store
// file. Stores are loaded through a factory and thread pool of the run's
// own, never the database's. An entry that cannot be destroyed stays for the
// next run; failures go to the event log.
//
//   ThreadOwner<ProjectDatabase::StoreCleaner> owner(
//       make_qunique<ProjectDatabase::StoreCleaner>(directory, policy, eventLog, deviceKey), "StoreCleanup thread");
//   owner->cleanup();   // from any thread: one run, or one more after the running one
class ProjectDatabase::StoreCleaner : public QObject {
    Q_OBJECT

public:
    // The time an entry's age is measured against; the current UTC time
    // unless a test hands in another.
    using Clock = std::function<QDateTime()>;

    // Starts the hourly timer.
    StoreCleaner(const QDir& directory, std::shared_ptr<StoragePolicy> policy, PylvanEventLog& eventLog,
                 const PublicKey& deviceKey, Clock clock = {});

    // Requests a run; callable from any thread.
    void cleanup();
    // Whether a run is queued or in progress.
    bool isRunning() const;

    // Cleans the directory once, then once more when asked meanwhile; runs
    // on the cleaner's thread only.
    Q_INVOKABLE void run();

signals:
    void cleanupFinished(QString path, bool success);

private:
    // Logs the interruption and ends the thread's event loop when the
    // thread is asked to stop.
    bool interrupted();
    // Destroys one entry; whether it is gone.
    bool cleanFile(const QString& path);
    bool cleanDirectory(const QString& path, StoreFactory& factory);
    // Adds the errors a destruction reported; whether there were none.
    bool judge(const QList<EventLog::Event>& events);

    QDir _directory;
    std::shared_ptr<StoragePolicy> _storagePolicy;
    PylvanEventLog& _eventLog;
    QTimer _timer;
    mutable QMutex _mutex;
    bool _running = false;
    bool _again = false;
    PublicKey _deviceKey;
    Clock _clock;
};
