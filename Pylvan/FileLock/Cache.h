#pragma once

#include "Pylvan/FileLock/Constants.h"
#include "Pylvan/FileLock/Lock.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QObject>

#include <set>

namespace Realm {
class Clock;
class Timer;
} // namespace Realm

namespace FileLock {

// One realm's table of the locks this device knows of (its own and other
// devices'), and a clock that warns shortly before a lock ends and reports
// when it has ended. A lock is identified by (peer, project uuid, path);
// only Locked locks are kept.
//
// The cache lives on its client's thread, where its clock runs and its
// signals are emitted. update, find, findBy... and addToExpirationQueue may
// be called from any thread: one mutex guards the table and the queue, and
// is never held while a signal is emitted or the clock is touched. The clock
// is only started on the cache's own thread.
//
// The clock runs at each queued instant (a lock's expiration and 240 s
// before it), as long as one lies ahead, and then stops. At each firing,
// every lock ending within 241 s is reported: lockExpired when it ends within
// 1 s, lockAboutToExpire otherwise. Firings never change the table.
class Cache : public QObject {
    Q_OBJECT
public:
    // What update did.
    enum UpdateResult : int {
        Added = 0,
        Removed = 1,
        Updated = 2,
        // The expiration given is not in the future; nothing changed.
        Expired = 3,
        Unchanged = 4,
        // A new lock while the table is full; nothing changed.
        Refused = 5,
    };
    Q_ENUM(UpdateResult)

    // The table's order: peer keys (a null key first), then project uuids
    // byte by byte (a shorter prefix first), then paths by UTF-16 units.
    struct FileLockComparator {
        bool operator()(const Lock& a, const Lock& b) const;
    };

    // The cache holds at most capacity locks; time and timers come from
    // the clock.
    explicit Cache(QObject* parent = nullptr, Realm::Clock& clock = Realm::Clock::system(),
                   int capacity = Constants::maxLocksPerRealm);
    ~Cache() override;

    // Whether the table holds a lock with the same peer, uuid and path.
    bool find(const Lock& lock) const;
    // Every lock of the device, in table order.
    QList<Lock> findByPeerKey(const PeerKey& peer) const;
    // Every lock on the file, of any device, in table order.
    QList<Lock> findByFileInfo(const QByteArray& projectUuid, const QString& path) const;
    // Every lock ending at or before time + 240 s, in table order.
    QList<Lock> getAboutToExpireLocks(const QDateTime& time) const;
    int size() const;

    // Merges one lock into the table:
    // - not held: a Locked lock ending later than now is Added (and its
    //   instants queued), one ending earlier is Expired; other states are
    //   Unchanged; a new lock beyond the capacity is Refused;
    // - held, given Locked: the same five fields are Unchanged; another
    //   future expiration replaces the held one (Updated, instants queued);
    //   a past one is Expired;
    // - held, given Released: Removed; any other state: Unchanged.
    // Emits nothing.
    UpdateResult update(const Lock& lock);

    // Queues the expiration and the instant 240 s before it, and (re)arms
    // the clock for the earliest queued instant.
    void addToExpirationQueue(const QDateTime& expiration);

    // The instants still queued (tests and benchmarks).
    int queuedInstants() const;

public slots:
    // Drops the queued instants that are not in the future and arms the
    // clock for the earliest one left; stops it when none is left. Own
    // thread only.
    void startTimer();
    // One firing: reports the locks in the window, then re-arms.
    void timerExpired();

signals:
    void lockAboutToExpire(FileLock::Lock lock);
    void lockExpired(FileLock::Lock lock);

private:
    using Table = std::set<Lock, FileLockComparator>;

    // With the mutex held: queues the two instants of an expiration, and
    // rebuilds the queue from the table when stale instants pile up.
    void queueInstantsLocked(const QDateTime& expiration);
    // Arms the clock from any thread (queued from another one).
    void scheduleTimer();

    Realm::Clock& _clock;
    const int _capacity;
    Realm::Timer* _timer;
    mutable QMutex _mutex;
    Table _table;
    // UTC instants, in milliseconds since the epoch.
    std::set<qint64> _queue;
};

} // namespace FileLock
