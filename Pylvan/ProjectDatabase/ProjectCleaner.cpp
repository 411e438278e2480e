/*
 * Cleans projects one after another from a queue of uuids, filled by an hourly timer and by
 * requests for single projects. Both ways of queueing schedule run() on the cleaner's own thread,
 * which works until the queue is empty. _mutex guards the queue, _current and the abort promise;
 * _cleaningMutex guards the descriptor being cleaned and whether it was dropped meanwhile. Locks
 * nest in the order _mutex, database mutex, _cleaningMutex.
 */
#include "ProjectCleaner.h"

#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

namespace {

// One pass an hour.
constexpr int cleanupPeriodMs = 3600000;
// Thirty days, when "Cleanup/Interval" is absent.
constexpr qint64 defaultIntervalMinutes = 43200;

} // namespace

ProjectDatabase::ProjectCleaner::ProjectCleaner(ProjectDatabase& database, const Settings& settings,
                                                CleanupCall call)
    : _timer(this),
      _database(database),
      _abortPromise(std::make_shared<PromiseInterface<void>>(Promise<void>::defaultAbandonMessage())),
      _interval(defaultIntervalMinutes),
      _call(std::move(call))
{
    if (settings.contains(QStringLiteral("Cleanup/Interval"))) {
        const QVariant value = settings.value(QStringLiteral("Cleanup/Interval"), defaultIntervalMinutes);
        bool ok = false;
        const qint64 minutes = value.toLongLong(&ok);
        // On a failed conversion _interval keeps the default given in the initializer list.
        if (ok)
            _interval = minutes;
        else
            LOG_WARNING("\"Cleanup/Interval\" is no number of minutes; 43200 are used.", value);
    }
    if (!_call) {
        _call = [](Project& project, const std::chrono::minutes& interval, QFuture<void> abort,
                   const QDateTime& now) { return project.cleanup(interval, std::move(abort), now); };
    }
    _timer.setInterval(cleanupPeriodMs);
    _timer.setSingleShot(false);
    // Direct: cleanup() is safe from any thread, and a timeout fired by hand
    // queues at once.
    connect(&_timer, &QTimer::timeout, this, [this] { cleanup(); }, Qt::DirectConnection);
    _timer.start();
}

ProjectDatabase::ProjectCleaner::~ProjectCleaner()
{
    abort();
}

void ProjectDatabase::ProjectCleaner::scheduleRun()
{
    // Queued even when called from the cleaner's own thread: the callers hold _mutex, which run()
    // locks itself, so a direct call would deadlock.
    QMetaObject::invokeMethod(this, "run", Qt::QueuedConnection);
}

void ProjectDatabase::ProjectCleaner::cleanup()
{
    // Cleaner, then database: nothing takes them the other way round.
    QMutexLocker lock(&_mutex);
    // Only the step from empty to filled schedules a run, as a run already pending or working
    // takes later entries too. While the last project is being cleaned the queue is empty, so a
    // new entry schedules once more; if the working run has taken it by then, the extra run finds
    // nothing and returns.
    const bool wasEmpty = _queue.empty();
    std::vector<QByteArray> uuids;
    {
        QMutexLocker databaseLock(&_database._mutex);
        uuids.reserve(_database._projectDescriptors.size());
        for (const auto& entry : _database._projectDescriptors)
            uuids.push_back(entry.first);
    }
    for (const QByteArray& uuid : uuids) {
        // A project still waiting is not queued twice by the hourly pass. The one being cleaned
        // has already left the queue and is queued again.
        if (std::find(_queue.begin(), _queue.end(), uuid) == _queue.end())
            _queue.push_back(uuid);
    }
    if (wasEmpty && !_queue.empty())
        scheduleRun();
}

void ProjectDatabase::ProjectCleaner::cleanup(ProjectDescriptor& descriptor)
{
    const QByteArray uuid = descriptor.projectUuid();
    QMutexLocker lock(&_mutex);
    const bool wasEmpty = _queue.empty();
    // Put in front, so that a requested project does not wait behind a whole hourly pass.
    _queue.push_front(uuid);
    if (wasEmpty)
        scheduleRun();
}

bool ProjectDatabase::ProjectCleaner::inCleanupQueue(ProjectDescriptor& descriptor) const
{
    const QByteArray uuid = descriptor.projectUuid();
    QMutexLocker lock(&_mutex);
    return (_current && *_current == uuid) || std::find(_queue.begin(), _queue.end(), uuid) != _queue.end();
}

ProjectDescriptor* ProjectDatabase::ProjectCleaner::current() const
{
    QMutexLocker lock(&_mutex);
    if (!_current)
        return nullptr;
    QMutexLocker databaseLock(&_database._mutex);
    // Looked up afresh by uuid, so the result is null when the project was unregistered while its
    // cleanup still runs.
    const auto it = _database._projectDescriptors.find(*_current);
    return it == _database._projectDescriptors.end() ? nullptr : it->second.get();
}

// When this returns true, run() deletes the descriptor after the cleanup and the caller must not;
// when false, deletion stays with the caller. It takes only _cleaningMutex, since taking _mutex
// with the database's mutex held would reverse the lock order.
bool ProjectDatabase::ProjectCleaner::takeOverDeletion(ProjectDescriptor* descriptor)
{
    QMutexLocker lock(&_cleaningMutex);
    if (!descriptor || descriptor != _cleaning)
        return false;
    _dropped = true;
    return true;
}

void ProjectDatabase::ProjectCleaner::abort()
{
    QMutexLocker lock(&_mutex);
    // The promise is finished once, so a second call, such as the destructor's after an explicit
    // abort, does nothing.
    if (!_abortPromise->isRunning())
        return;
    _abortPromise->reportException(RuntimeException("ProjectCleaner is aborted", {}, HERE));
    _abortPromise->reportFinished();
}

void ProjectDatabase::ProjectCleaner::run()
{
    if (INVARIANT_FAILED(QThread::currentThread() != thread()))
        return;
    for (;;) {
        QByteArray uuid;
        QFuture<void> abortFuture;
        {
            QMutexLocker lock(&_mutex);
            // _current is still set when a cleanup runs a nested event loop that delivers another
            // queued run(). That inner call returns, and the outer loop goes on with the queue.
            if (_current || _queue.empty())
                return;
            if (QThread::currentThread()->isInterruptionRequested()) {
                _queue.clear();
                _current.reset();
                return;
            }
            uuid = _queue.front();
            _queue.pop_front();
            // Set under the same lock as the pop, so inCleanupQueue() sees no gap between waiting
            // and being cleaned.
            _current = uuid;
            abortFuture = _abortPromise->future();
        }

        // The descriptor is alive while it is registered, and it stays
        // registered while the database's mutex is held: the Project is taken
        // under it and held for the whole cleanup, and should the descriptor
        // be dropped meanwhile, its deletion waits for the cleanup's end
        // (takeOverDeletion). A project removed since it was queued is
        // skipped.
        ProjectDescriptor* descriptor = nullptr;
        QSharedPointer<Project> project;
        {
            QMutexLocker databaseLock(&_database._mutex);
            const auto it = _database._projectDescriptors.find(uuid);
            if (it != _database._projectDescriptors.end()) {
                descriptor = it->second.get();
                project = descriptor->project();
                QMutexLocker cleaningLock(&_cleaningMutex);
                // Marked before the database's mutex is released, so the descriptor cannot be
                // unregistered between being found and being marked.
                _cleaning = descriptor;
                _dropped = false;
            }
        }

        if (descriptor) {
            emit cleanupStarted(descriptor);
            // A descriptor without a loaded Project is not cleaned, yet both signals are still
            // emitted for it.
            if (project)
                _call(*project, std::chrono::minutes(_interval), abortFuture, QDateTime::currentDateTime());
            // The Project is the main thread's; should this be its last
            // holder, it goes there, before a dropped descriptor.
            if (project)
                QMetaObject::invokeMethod(
                    &_database, [held = std::move(project)] {}, Qt::QueuedConnection);
            bool dropped;
            {
                QMutexLocker cleaningLock(&_cleaningMutex);
                // Cleared in one step with reading _dropped: a takeOverDeletion() call either came
                // before and is honoured below, or comes later and gets false.
                _cleaning = nullptr;
                dropped = _dropped;
            }
            emit cleanupFinished(descriptor);
            if (dropped)
                descriptor->deleteLater();
        }

        QMutexLocker lock(&_mutex);
        // Reset for skipped projects too; left set, it would make the next round return with
        // entries still waiting.
        _current.reset();
    }
}
