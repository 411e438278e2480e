/*
 * Builds, checks and serializes a lock message. fromJson reads the five fields and hands them to
 * the checking constructor, so a lock read from JSON passes the same tests as one built from
 * separate values. After that, updateExpiration can move the expiration and setState the state;
 * the peer, project and path change only when a whole lock is assigned. toJson writes the form
 * that fromJson reads.
 */
#include "Pylvan/FileLock/Lock.h"

#include "Pylvan/FileLock/Constants.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonValue>

FileLock::Lock::Lock(const PeerKey& peer, const QByteArray& projectUuid, const QString& path,
                     const QDateTime& expiration, State state, const Realm::Clock& clock)
    : _peer(peer), _projectUuid(projectUuid), _path(path), _expiration(expiration.toUTC()), _state(state)
{
    // The expiration must be strictly later than now: with the clock at 10:00:00.000, 10:00:00.000
    // is refused and 10:00:00.001 passes.
    if (!expiration.isValid() || expiration <= clock.now())
        throw RuntimeException(QStringLiteral("The lock is being initialized with past expiration."),
                               {{QStringLiteral("expiration"), expiration.toString(Qt::ISODateWithMs)}}, HERE);
    if (path.size() > Constants::maxPathLength)
        throw RuntimeException(QStringLiteral("The lock's path is too long."),
                               {{QStringLiteral("length"), QString::number(path.size())}}, HERE);
    if (projectUuid.size() != Constants::projectUuidBytes)
        throw RuntimeException(QStringLiteral("The lock's project uuid is not 16 bytes."),
                               {{QStringLiteral("size"), QString::number(projectUuid.size())}}, HERE);
}

FileLock::Lock FileLock::Lock::fromJson(const QJsonObject& json, const Realm::Clock& clock)
{
    for (const char* key : {"peer", "uuid", "path", "expiration", "state"}) {
        if (!json.contains(QLatin1String(key)))
            throw RuntimeException(QStringLiteral("Json object missing fields."), {}, HERE);
    }
    const PeerKey peer = PublicKey::fromBase64(json.value(QLatin1String("peer")).toString());
    const QByteArray uuid = fromBase64Url(json.value(QLatin1String("uuid")).toString());
    const QString path = json.value(QLatin1String("path")).toString();
    const QDateTime expiration =
        QDateTime::fromString(json.value(QLatin1String("expiration")).toString(), Qt::ISODateWithMs);
    // toInt gives 0, which is Locked, for a value that is not a whole number. A number without a
    // name in State, such as 7, is kept, and toJson writes 7 again.
    const State state = State(json.value(QLatin1String("state")).toInt());
    return Lock(peer, uuid, path, expiration, state, clock);
}

QJsonObject FileLock::Lock::toJson() const
{
    return QJsonObject{{QStringLiteral("peer"), _peer.encodeBase64()},
                       {QStringLiteral("uuid"), toBase64Url(_projectUuid)},
                       {QStringLiteral("path"), _path},
                       {QStringLiteral("expiration"), _expiration.toString(Qt::ISODateWithMs)},
                       {QStringLiteral("state"), int(_state)}};
}

bool FileLock::Lock::updateExpiration(const QDateTime& expiration, const Realm::Clock& clock)
{
    // The same time test as in the constructor, but a late or invalid time answers false here and
    // leaves _expiration untouched.
    if (!expiration.isValid() || expiration <= clock.now())
        return false;
    _expiration = expiration.toUTC();
    return true;
}

bool FileLock::Lock::operator==(const Lock& other) const
{
    // Expiration and state count too, so a renewed lock differs from its earlier copy.
    return _peer == other._peer && _projectUuid == other._projectUuid && _path == other._path
           && _expiration == other._expiration && _state == other._state;
}
