/*
 * Works through the entries of one directory and destroys each as a store, on the thread the
 * object lives on. A request from cleanup() passes through the event loop to run(), which hands
 * each entry to cleanDirectory or cleanFile and emits the outcome. The flags _running and _again,
 * guarded by _mutex, fold all requests made during a run into one further pass. Both cleaning
 * methods turn exceptions into event log errors and a false result, so one bad entry does not end
 * the pass.
 */
#include "StoreCleaner.h"

#include "Pylvan/PylvanEventLog.h"
#include "Wemba/Logging/EventLog/Event.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Store/DestructionResult.h"
#include "Wemba/Serialization/StoreFactory.h"

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonObject>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

#include <exception>

namespace {

// One run an hour.
constexpr int storeCleanupPeriodMs = 3600000;
// After this many days an entry is reported as needing a hand.
constexpr qint64 expiryDays = 7;

// Waits for the future with an event loop of the calling thread's own, so
// that results handed over through this thread's events still arrive.
template <typename T>
void waitFor(QFuture<T> future)
{
    if (future.isFinished())
        return;
    // The watcher is connected before it gets the future, so a finish in between still reaches
    // quit().
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    future.waitForFinished();
}

// An Exception keeps its event with the frames gathered so far; another exception has just its
// text to give. Either way the callers get something they can add a frame to.
RuntimeException toRuntimeException(const std::exception& e)
{
    if (const auto* exception = dynamic_cast<const Exception*>(&e))
        return RuntimeException(exception->event());
    return RuntimeException(QString::fromLocal8Bit(e.what()), {}, HERE);
}

} // namespace

ProjectDatabase::StoreCleaner::StoreCleaner(const QDir& directory, std::shared_ptr<StoragePolicy> policy,
                                            PylvanEventLog& eventLog, const PublicKey& deviceKey, Clock clock)
    : _directory(directory),
      _storagePolicy(std::move(policy)),
      _eventLog(eventLog),
      _timer(this),
      _deviceKey(deviceKey),
      _clock(std::move(clock))
{
    if (!_clock)
        _clock = [] { return QDateTime::currentDateTimeUtc(); };
    _timer.setInterval(storeCleanupPeriodMs);
    _timer.setSingleShot(false);
    // The timer is a child of this object, so it moves along to another thread. The direct call is
    // cheap, as cleanup() merely queues the work.
    connect(&_timer, &QTimer::timeout, this, [this] { cleanup(); }, Qt::DirectConnection);
    _timer.start();
}

void ProjectDatabase::StoreCleaner::cleanup()
{
    QMutexLocker lock(&_mutex);
    // _running is already set while a run is queued. Three quick calls give two passes: the first
    // queues run(), the other two both set _again.
    if (_running) {
        _again = true;
        return;
    }
    _running = true;
    QMetaObject::invokeMethod(this, "run", Qt::QueuedConnection);
}

bool ProjectDatabase::StoreCleaner::isRunning() const
{
    QMutexLocker lock(&_mutex);
    return _running;
}

bool ProjectDatabase::StoreCleaner::interrupted()
{
    // Acts on the calling thread, so it must be called on the cleaner's own; the check at the top
    // of run() ensures that.
    QThread* thread = QThread::currentThread();
    if (!thread->isInterruptionRequested())
        return false;
    LOG_VERBOSE("StoreCleaner interruption requested. Aborting clean operations.");
    _timer.stop();
    thread->exit(0);
    return true;
}

void ProjectDatabase::StoreCleaner::run()
{
    if (INVARIANT_FAILED(QThread::currentThread() != thread()))
        return;
    for (;;) {
        if (interrupted())
            return;
        {
            // Stores are loaded and destroyed through a pool and factory of
            // this run's own, never the database's; the pool outlives the
            // factory and waits for the store work it still runs.
            QThreadPool pool;
            StoreFactory factory(pool, QJsonObject(), _deviceKey, _storagePolicy);
            const QFileInfoList entries =
                _directory.entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
            for (const QFileInfo& entry : entries) {
                if (interrupted())
                    return;
                const QString path = entry.absoluteFilePath();
                const QDateTime created = entry.birthTime();
                // Integer division counts whole days: 7 days and 23 hours are 687600 s, which
                // gives 7 and no report, while 8 full days give one. The entry is still tried
                // afterwards. Without a known birth time nothing is reported.
                if (created.isValid() && created.secsTo(_clock()) / 86400 > expiryDays) {
                    EventLog::Event event;
                    event.insertFrame(EventLog::Frame(
                        QStringLiteral("The cleanup attempt has expired the limit of 7 days. It may need manual "
                                       "cleanup ") +
                            path,
                        {}, HERE));
                    _eventLog.addError(event);
                }
                // A link to a directory takes the file path, so its target is not loaded and
                // destroyed as a store.
                const bool success =
                    entry.isDir() && !entry.isSymLink() ? cleanDirectory(path, factory) : cleanFile(path);
                // Emitted without _mutex held, so a directly connected slot may call cleanup() or
                // isRunning().
                emit cleanupFinished(path, success);
            }
        }
        // Reading _again and clearing _running under one lock loses no request: a cleanup() call
        // comes either before and gives another pass, or after and queues a new run.
        QMutexLocker lock(&_mutex);
        if (_again) {
            _again = false;
            continue;
        }
        _running = false;
        break;
    }
    interrupted();
}

bool ProjectDatabase::StoreCleaner::judge(const QList<EventLog::Event>& events)
{
    for (const EventLog::Event& event : events)
        _eventLog.addError(event);
    return events.isEmpty();
}

bool ProjectDatabase::StoreCleaner::cleanFile(const QString& path)
{
    try {
        auto store = std::make_unique<ForestStore>(path, nullptr);
        // The future is taken before the store is let go, as it is the one handle on the outcome
        // afterwards.
        const QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
        store.reset();
        waitFor(destroyed);
        return judge(destroyed.result());
    } catch (const std::exception& e) {
        const RuntimeException failed = toRuntimeException(e);
        _eventLog.addError(failed.withFrame("Failed to clean forest store", {{"path", path}}, HERE).event());
        // A file whose cleaning threw is deleted outright, yet the result stays false even if that
        // works.
        QFile::remove(path);
        const QString message = failed.message();
        LOG_ERROR("{message}", message);
        return false;
    }
}

bool ProjectDatabase::StoreCleaner::cleanDirectory(const QString& path, StoreFactory& factory)
{
    try {
        const QString marker = QDir(path).filePath(QStringLiteral("destroy"));
        // A missing marker is fine; remove() would return false for it too, hence the check that
        // it exists.
        if (QFileInfo::exists(marker) && !QFile::remove(marker))
            throw RuntimeException("Could not remove the destroy marker", {{"path", marker}}, HERE);
        KeyValueFactory::LoadResult loaded = factory.load(path, nullptr);
        KeyValueFactory::StorePointer store = std::move(std::get<1>(loaded));
        if (!store)
            throw RuntimeException("The store did not load", {{"path", path}}, HERE);
        waitFor(std::get<0>(loaded));
        // A load that failed leaves a store that may still be destroyed.
        const QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
        // release() gives up the raw pointer, so the store is deleted right here, without the
        // deleter of StorePointer, before the wait begins.
        delete store.release();
        waitFor(destroyed);
        return judge(destroyed.result());
    } catch (const std::exception& e) {
        // Unlike cleanFile, this leaves the directory in place, so the next run finds it again,
        // perhaps without its marker.
        const RuntimeException failed = toRuntimeException(e);
        _eventLog.addError(failed.withFrame("Failed to clean async store", {{"path", path}}, HERE).event());
        const QString message = failed.message();
        LOG_ERROR("{message}", message);
        return false;
    }
}
