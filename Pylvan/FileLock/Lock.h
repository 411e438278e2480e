#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Wemba/Cryptography/PeerKey.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace FileLock {

// What a lock message says of its lock. Any other number may arrive from a
// realm; the cache treats it as no change.
enum class State : int {
    // A held lock: acquire and renewal requests, and every cached lock.
    Locked = 0,
    // The lock ends: release requests, locks run out, removals a realm pushes.
    Released = 1,
};

// One device's lock on one file of one project until an instant: a copyable
// value, identified by (peer, project uuid, path).
//
// JSON form, exactly five keys: "peer" (base64url of the 32 key bytes),
// "uuid" (base64url of the 16-byte project uuid), "path" (text), "expiration"
// (UTC, ISO 8601 with milliseconds: 2021-03-04T05:06:07.089Z) and "state"
// (number). Messages to a realm add "version" (see Client).
//
// A lock is never built with an expiration that is not later than the
// clock's now, with a path longer than Constants::maxPathLength or with a
// project uuid other than Constants::projectUuidBytes long; the constructor
// and fromJson throw RuntimeException instead.
class Lock {
public:
    // An empty lock (null peer, no expiration), only for Qt's queued signals
    // and containers.
    Lock() = default;
    // Throws RuntimeException "The lock is being initialized with past
    // expiration.", "The lock's path is too long." or "The lock's project
    // uuid is not 16 bytes.".
    Lock(const PeerKey& peer, const QByteArray& projectUuid, const QString& path, const QDateTime& expiration,
         State state, const Realm::Clock& clock = Realm::Clock::system());

    // Reads the JSON form. Throws RuntimeException "Json object missing
    // fields." when a key is absent (its value is not checked), "Invalid size
    // byte array for public key" for a peer that is not 32 bytes, and the
    // constructor's refusals; an expiration that does not parse counts as
    // past, and a state that is not a number as Locked.
    static Lock fromJson(const QJsonObject& json, const Realm::Clock& clock = Realm::Clock::system());
    QJsonObject toJson() const;

    const PeerKey& peer() const { return _peer; }
    const QByteArray& projectUuid() const { return _projectUuid; }
    const QString& path() const { return _path; }
    // In UTC.
    const QDateTime& expiration() const { return _expiration; }
    State state() const { return _state; }
    void setState(State state) { _state = state; }

    // Takes the expiration and answers true when it is later than the
    // clock's now; otherwise keeps the lock as it is and answers false.
    bool updateExpiration(const QDateTime& expiration, const Realm::Clock& clock = Realm::Clock::system());

    // All five fields equal.
    bool operator==(const Lock& other) const;
    bool operator!=(const Lock& other) const { return !(*this == other); }

private:
    PeerKey _peer;
    QByteArray _projectUuid;
    QString _path;
    QDateTime _expiration;
    State _state = State::Locked;
};

} // namespace FileLock

Q_DECLARE_METATYPE(FileLock::Lock)
