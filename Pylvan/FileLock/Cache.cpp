/*
 * Keeps a sorted table of locks beside a sorted queue of the instants at which a lock needs
 * attention. A change enters through update, which alters the table, queues instants for a new
 * expiration and then has the timer armed on the cache's own thread. The timer leads to
 * timerExpired, which emits signals for the locks near their end and arms the timer again. The
 * table changes only through update, so whoever receives lockExpired has to pass the lock back as
 * Released to have it dropped.
 */
#include "Pylvan/FileLock/Cache.h"

#include "Pylvan/Realm/Timer.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>

namespace {

constexpr qint64 leadMs = FileLock::Constants::warningLeadSeconds * 1000;

void registerLockType()
{
    // Queued signal delivery copies its arguments through Qt's meta-type system, so the type is
    // registered under both spellings before a cache can emit. The static makes this run once,
    // even when caches are built on several threads.
    static const bool registered = [] {
        qRegisterMetaType<FileLock::Lock>();
        qRegisterMetaType<FileLock::Lock>("Lock");
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

// State and expiration are left out, so a renewed or released form of a lock finds the entry
// already held, and changing them cannot disturb the order of the set.
bool FileLock::Cache::FileLockComparator::operator()(const Lock& a, const Lock& b) const
{
    if (a.peer() != b.peer())
        return a.peer() < b.peer();
    if (a.projectUuid() != b.projectUuid())
        return a.projectUuid() < b.projectUuid();
    return a.path() < b.path();
}

// A negative capacity becomes 0, and such a cache refuses every new lock.
FileLock::Cache::Cache(QObject* parent, Realm::Clock& clock, int capacity)
    : QObject(parent), _clock(clock), _capacity(std::max(capacity, 0)), _timer(clock.makeTimer(this))
{
    registerLockType();
    _timer->setSingleShot(false);
    connect(_timer, &Realm::Timer::timeout, this, &Cache::timerExpired);
}

FileLock::Cache::~Cache() = default;

bool FileLock::Cache::find(const Lock& lock) const
{
    QMutexLocker locker(&_mutex);
    return _table.count(lock) != 0;
}

QList<FileLock::Lock> FileLock::Cache::findByPeerKey(const PeerKey& peer) const
{
    QMutexLocker locker(&_mutex);
    QList<Lock> found;
    for (const Lock& lock : _table) {
        if (lock.peer() == peer)
            found.append(lock);
    }
    return found;
}

QList<FileLock::Lock> FileLock::Cache::findByFileInfo(const QByteArray& projectUuid, const QString& path) const
{
    QMutexLocker locker(&_mutex);
    QList<Lock> found;
    for (const Lock& lock : _table) {
        if (lock.projectUuid() == projectUuid && lock.path() == path)
            found.append(lock);
    }
    return found;
}

QList<FileLock::Lock> FileLock::Cache::getAboutToExpireLocks(const QDateTime& time) const
{
    const QDateTime limit = time.addSecs(Constants::warningLeadSeconds);
    QMutexLocker locker(&_mutex);
    QList<Lock> found;
    for (const Lock& lock : _table) {
        if (lock.expiration() <= limit)
            found.append(lock);
    }
    return found;
}

int FileLock::Cache::size() const
{
    QMutexLocker locker(&_mutex);
    return int(_table.size());
}

int FileLock::Cache::queuedInstants() const
{
    QMutexLocker locker(&_mutex);
    return int(_queue.size());
}

FileLock::Cache::UpdateResult FileLock::Cache::update(const Lock& lock)
{
    const QDateTime now = _clock.now();
    {
        QMutexLocker locker(&_mutex);
        const auto held = _table.find(lock);
        if (held == _table.end()) {
            if (lock.state() != State::Locked)
                return Unchanged;
            if (lock.expiration() <= now)
                return Expired;
            // The capacity bounds new entries only; a held lock can still get a new expiration
            // when the table is full.
            if (int(_table.size()) >= _capacity)
                return Refused;
            _table.insert(lock);
            queueInstantsLocked(lock.expiration());
        } else if (lock.state() == State::Locked) {
            if (*held == lock)
                return Unchanged;
            if (lock.expiration() <= now)
                return Expired;
            // Elements of a std::set are const, so the node is taken out, changed and put back.
            // Its key fields stay the same, and so does its place.
            auto node = _table.extract(held);
            node.value().updateExpiration(lock.expiration(), _clock);
            _table.insert(std::move(node));
            queueInstantsLocked(lock.expiration());
            // startTimer takes the same non-recursive mutex, so calling it with the mutex held
            // would deadlock.
            locker.unlock();
            scheduleTimer();
            return Updated;
        } else if (lock.state() == State::Released) {
            // The removed lock's instants stay queued; a firing at one of them reports whatever
            // the window holds by then.
            _table.erase(held);
            return Removed;
        } else {
            return Unchanged;
        }
    }
    scheduleTimer();
    return Added;
}

void FileLock::Cache::addToExpirationQueue(const QDateTime& expiration)
{
    {
        QMutexLocker locker(&_mutex);
        queueInstantsLocked(expiration);
    }
    scheduleTimer();
}

void FileLock::Cache::queueInstantsLocked(const QDateTime& expiration)
{
    const qint64 at = expiration.toMSecsSinceEpoch();
    _queue.insert(at);
    _queue.insert(at - leadMs);
    // Every change of a lock's expiration queues two instants and leaves
    // its old ones behind. Past a bound, the queue is made again from the
    // locks held, so that a realm changing expirations over and over cannot
    // grow it without end; rebuilding leaves at most two instants a lock,
    // so it runs at most once per that many changes.
    const std::size_t bound = 4 * std::max<std::size_t>(_table.size(), 64);
    // With 100 locks the bound is 400 and a rebuild leaves at most 200 instants; with 64 locks or
    // fewer the bound is 256.
    if (_queue.size() <= bound)
        return;
    const qint64 now = _clock.now().toMSecsSinceEpoch();
    _queue.clear();
    for (const Lock& lock : _table) {
        const qint64 end = lock.expiration().toMSecsSinceEpoch();
        for (qint64 instant : {end - leadMs, end}) {
            if (instant > now)
                _queue.insert(instant);
        }
    }
}

void FileLock::Cache::scheduleTimer()
{
    if (QThread::currentThread() == thread())
        startTimer();
    else
        QMetaObject::invokeMethod(this, "startTimer", Qt::QueuedConnection);
}

void FileLock::Cache::startTimer()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "startTimer", Qt::QueuedConnection);
        return;
    }
    qint64 wait = -1;
    {
        QMutexLocker locker(&_mutex);
        const qint64 now = _clock.now().toMSecsSinceEpoch();
        // An instant equal to now goes too; keeping it would arm the timer again for a moment
        // already reached.
        _queue.erase(_queue.begin(), _queue.upper_bound(now));
        // With the earliest instant 30 hours ahead, the timer runs for 24 hours, fires, and is
        // then armed for the remaining 6.
        if (!_queue.empty())
            wait = std::clamp(*_queue.begin() - now, Constants::minTimerMs, Constants::maxTimerMs);
    }
    if (wait < 0)
        _timer->stop();
    else
        _timer->start(wait);
}

void FileLock::Cache::timerExpired()
{
    // For a lock ending at second 1000, the firing at 760 has t = 761 and a window up to 1001, so
    // the lock is about to expire; the firing at 1000 has t = 1001, so it has expired. Firings for
    // other locks in between warn of it again.
    const QDateTime t = _clock.now().addSecs(Constants::firingSlackSeconds);
    const QList<Lock> window = getAboutToExpireLocks(t);
    for (const Lock& lock : window) {
        if (lock.expiration() > t)
            emit lockAboutToExpire(lock);
        else
            emit lockExpired(lock);
    }
    startTimer();
}
