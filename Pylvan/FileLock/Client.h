// File locks: a device that belongs to a realm takes a lock at the realm on
// a file of a realm project before writing it, so that two users do not
// overwrite each other's work. The realm grants, renews, withdraws and
// pushes locks; each device keeps the locks it learns of in a per-realm
// cache whose clock warns before a lock ends.
//
// - Lock: one device's lock on one file of one project until an instant,
//   with its JSON form. Cache: one realm's table of locks and its clock.
// - Client: one per realm (the realm owns it); acquireLock, releaseLock,
//   renewal 240 s before a held lock ends, and the locks a realm pushes.
//   When the realm cannot be reached, acquireLock grants locally.
// - ClientRPCServer: one per process, serves "FileLockService::Update" and
//   hands a pushed change to the client of the project's realm, only when
//   the project's realm itself sent it. It finds that client through a
//   ProjectRealms (the project database in the daemon).
//
//   FileLock::Client& locks = realm.fileLockClient();
//   QFuture<bool> granted = locks.acquireLock(projectUuid, "docs/plan.txt");
//   ...
//   locks.releaseLock(projectUuid, "docs/plan.txt");
//
//   networkStack.addServer<FileLock::ClientRPCServer>(projectRealms);
#pragma once

#include "Pylvan/FileLock/Cache.h"
#include "Pylvan/FileLock/Lock.h"
#include "Pylvan/Realm/Clock.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>

#include <optional>

namespace RPC {
class Hub;
}

namespace FileLock {

// One realm's file locks, as this device sees them. It lives on the realm's
// thread (the main thread), where the hub delivers the realm's answers and
// the cache's clock runs. acquireLock and releaseLock may be called from
// any thread and never wait for the realm; handleUpdateRequest runs on the
// RPC pool.
//
// Every message to the realm is "FileLockService::Update" with a lock's
// JSON form plus "version": "1":
// - acquire: the own lock, Locked, until the requested expiration (now +
//   1800 s by default); the answer {"result": bool, "locks": [...]} puts
//   the listed locks in the cache;
// - renewal, 240 s before an own cached lock ends: the lock until now +
//   1800 s; a true "result" moves the cached expiration;
// - release: the own lock, Released (until now + 1800 s, which means
//   nothing), sent only when the cache held it.
class Client : public QObject {
    Q_OBJECT
public:
    // Takes a lease on the realm for the client's lifetime, so that the hub
    // keeps it connected.
    Client(RPC::Hub& hub, const PeerKey& realmKey, QObject* parent = nullptr,
           Realm::Clock& clock = Realm::Clock::system());
    ~Client() override;

    // Asks the realm for the lock on the file until the expiration (now +
    // 1800 s without one). True when granted, false when refused. When the
    // realm is not connected, true at once and nothing is sent or kept;
    // true at once also when the cache already holds the own lock. Fails
    // with the lock's refusal (an expiration not in the future, a path or
    // uuid out of bounds), with the answer's decoding error or with the
    // call's failure.
    QFuture<bool> acquireLock(const QByteArray& projectUuid, const QString& path,
                              const std::optional<QDateTime>& expiration = std::nullopt);
    // Drops the own lock and every other device's lock on the file from the
    // cache, and tells the realm when the own one was held and the realm is
    // connected. Emits nothing. A release while an acquire of the file waits
    // for its answer also undoes that acquire: a grant that arrives later is
    // not kept, and the realm is told the lock is released.
    void releaseLock(const QByteArray& projectUuid, const QString& path);

    // A change the realm pushed (already checked to come from the realm):
    // merges the lock into the cache and emits fileLocked or fileReleased.
    // Answers an empty object, also when the lock does not read.
    QJsonObject handleUpdateRequest(const PeerKey& caller, const QJsonObject& request);

    const PeerKey& realmKey() const { return _realmKey; }
    Cache& cache() { return *_cache; }

    // The lock message to the realm: the lock's JSON form and "version".
    static QJsonObject message(const Lock& lock);

signals:
    // A lock entered the cache: another device's from an acquire answer, or
    // any device's from a pushed update.
    void fileLocked(QByteArray projectUuid, QString path, PeerKey peer, PeerKey realmKey);
    // A pushed update removed a lock, or another device's lock ran out.
    void fileReleased(QByteArray projectUuid, QString path, PeerKey peer, PeerKey realmKey);
    // One of the own locks ran out before it was renewed.
    void forceReleaseLock(QByteArray projectUuid, QString path);

public slots:
    // The cache's warning: renews an own lock that is still held, when the
    // realm is connected.
    void onLockAboutToExpire(FileLock::Lock lock);
    // The cache's report that a lock ended: drops it and says so.
    void onLockExpired(FileLock::Lock lock);

private:
    using FileKey = QPair<QByteArray, QString>;
    // The acquires of one file waiting for their answers, and the releases
    // of the file since the first of them was sent.
    struct Pending {
        int acquires = 0;
        quint64 releases = 0;
    };

    void onAcquireAnswer(const QJsonObject& answer, const Promise<bool>& promise, const Lock& requested,
                         bool releasedMeanwhile);
    // Counts an acquire of the file as waiting; the releases so far.
    quint64 acquireSent(const FileKey& file);
    // Counts it answered; whether the file was released since it was sent.
    bool acquireAnswered(const FileKey& file, quint64 releasesAtSend);
    // Undoes a granted acquire the caller released before the grant came.
    void releaseGranted(const Lock& requested);

    RPC::Sender<Client> _sender;
    RPC::Hub& _hub;
    Realm::Clock& _clock;
    PeerKey _realmKey;
    Packet::Lease _lease;
    PeerKey _ownKey;
    Cache* _cache;
    QMutex _pendingMutex;
    QHash<FileKey, Pending> _pending;
};

} // namespace FileLock
