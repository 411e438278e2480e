#pragma once

#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Wemba/Util/PromiseInterface.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class Project;
class Settings;

// The "Cleanup thread" worker of the project database: once an hour it
// queues every project and lets each Project drop the stored data no version
// needs any more, one project at a time. The queue holds project uuids; each
// is looked up in the database when its turn comes, so a project removed
// meanwhile is skipped, and the Project is held while it is cleaned.
class ProjectDatabase::ProjectCleaner : public QObject {
    Q_OBJECT

public:
    // What cleans one project; Project::cleanup unless a test hands in
    // another.
    using CleanupCall =
        std::function<bool(Project& project, const std::chrono::minutes& interval, QFuture<void> abort,
                           const QDateTime& now)>;

    // Reads "Cleanup/Interval" (minutes, default 43200) and starts the hourly
    // timer.
    ProjectCleaner(ProjectDatabase& database, const Settings& settings, CleanupCall call = {});
    ~ProjectCleaner() override;

    // Queues every registered project that is not queued yet.
    void cleanup();
    // Puts the project at the front of the queue.
    void cleanup(ProjectDescriptor& descriptor);
    // Whether the project is being cleaned or queued.
    bool inCleanupQueue(ProjectDescriptor& descriptor) const;
    // The project being cleaned, or null; valid as the database's look-ups
    // are.
    ProjectDescriptor* current() const;
    // Called as a registered descriptor is dropped: true when it is the one
    // being cleaned, which the cleaner then deletes later, after letting go
    // of its Project. Takes no lock but its own innermost one.
    bool takeOverDeletion(ProjectDescriptor* descriptor);
    // Stops the running cleanup; every later cleanup is stopped at once.
    void abort();
    std::chrono::minutes interval() const { return std::chrono::minutes(_interval); }

    // Works through the queue; runs on the cleaner's thread only.
    Q_INVOKABLE void run();

signals:
    void cleanupStarted(ProjectDescriptor* descriptor);
    void cleanupFinished(ProjectDescriptor* descriptor);

private:
    // Invokes run() queued; with _mutex held.
    void scheduleRun();

    QTimer _timer;
    ProjectDatabase& _database;
    mutable QMutex _mutex;
    std::optional<QByteArray> _current;
    std::deque<QByteArray> _queue;
    // The descriptor whose Project is being cleaned, and whether it was
    // dropped meanwhile; innermost lock, taken inside the database's.
    QMutex _cleaningMutex;
    ProjectDescriptor* _cleaning = nullptr;
    bool _dropped = false;
    std::shared_ptr<PromiseInterface<void>> _abortPromise;
    qint64 _interval;
    CleanupCall _call;
};
