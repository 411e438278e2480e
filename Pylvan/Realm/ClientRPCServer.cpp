/*
 * Answers three procedures that a realm calls on this device: a change to its user, a change to
 * its configuration, and a read of the event log. A request is decoded first and then runs on the
 * map's thread pool. For the two changes, the realm is looked up by the caller's key and the work
 * goes through the shared hand-over, where a copy of the stored value is edited and given back to
 * the realm. Changes to persistent peers also adjust the peer key sets, and that adjustment is
 * undone when storing the configuration throws.
 */
#include "Pylvan/Realm/ClientRPCServer.h"

#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/VersionNumber.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Handler.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <QDateTime>
#include <QJsonValue>
#include <QThreadPool>
#include <QtConcurrent>

#include <functional>
#include <map>
#include <memory>

#include <optional>

namespace Realm {

namespace {

// A procedure of the service: the request's size is checked before it is
// parsed (an oversized or malformed one is refused on the hub's thread), then
// the function runs on the pool and its answer is encoded there.
class RealmPushHandler : public RPC::Protocol::Handler {
public:
    using Function = std::function<QByteArray(const PeerKey&, const QJsonObject&)>;

    RealmPushHandler(QThreadPool& pool, Function function)
        : _pool(pool), _function(std::make_shared<const Function>(std::move(function)))
    {
    }

    // An exception from decodeRequest leaves this call directly, while one from the function comes
    // out through the returned future.
    QFuture<QByteArray> dispatch(RPC::Connection& connection, const QByteArray& request) override
    {
        QJsonObject decoded = ClientRPCServer::decodeRequest(request);
        // The connection is only a reference for this call, so the key is taken from it before the
        // task starts.
        PeerKey peer = connection.peerKey();
        // The task holds the function itself, so it may outlive the handler.
        return QtConcurrent::run(&_pool, [function = _function, peer = std::move(peer),
                                          decoded = std::move(decoded)]() -> QByteArray {
            return (*function)(peer, decoded);
        });
    }

private:
    // Held by reference, so the pool has to outlive the handler.
    QThreadPool& _pool;
    std::shared_ptr<const Function> _function;
};

// The version a pushed change names, or none for anything that is not a
// version's text.
std::optional<VersionNumber> pushedVersion(const QJsonValue& value)
{
    const std::unique_ptr<VersionNumber> parsed = VersionNumber::fromString(value.toString());
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

// An optional bound of the event-log request: absent, or the text's time
// (invalid when it does not parse, which still counts as a bound).
std::optional<QDateTime> eventLogBound(const QJsonObject& request, const QString& key)
{
    if (!request.contains(key))
        return std::nullopt;
    // A text without a zone or offset is taken as local time.
    return QDateTime::fromString(request.value(key).toString(), Qt::ISODate);
}

} // namespace

ClientRPCServer::ClientRPCServer(DatabaseInterface& realmDatabase, Relay::WantedRouters& wantedRouters,
                                 PersistentPeerKeys& persistentPeerKeys, PylvanEventLog& eventLog, QObject* parent)
    : RPC::Server(parent), _realmDatabase(realmDatabase), _eventLog(eventLog),
      _keySets(realmDatabase, wantedRouters, persistentPeerKeys)
{
}

ClientRPCServer::~ClientRPCServer() = default;

// The two updates answer with empty bytes; only the event log returns content. The functions hold
// a bare pointer to the server, so it has to outlive the tasks they start.
void ClientRPCServer::expose(RPC::Protocol::Map& map)
{
    map.insert(UpdateUser::identifier(),
               std::make_unique<RealmPushHandler>(map.threadPool(), [this](const PeerKey& caller, const QJsonObject& request) {
                   updateUser(caller, request);
                   return QByteArray();
               }));
    map.insert(UpdateConfig::identifier(),
               std::make_unique<RealmPushHandler>(map.threadPool(), [this](const PeerKey& caller, const QJsonObject& request) {
                   updateConfig(caller, request);
                   return QByteArray();
               }));
    map.insert(EventLog::identifier(),
               std::make_unique<RealmPushHandler>(map.threadPool(), [this](const PeerKey& caller, const QJsonObject& request) {
                   return RPC::Payload<QJsonObject>::encode(getEventLog(caller, request));
               }));
}

void ClientRPCServer::stop()
{
    _handOver.stop();
}

int ClientRPCServer::waitingChanges() const
{
    return _handOver.waiting();
}

QJsonObject ClientRPCServer::decodeRequest(const QByteArray& bytes)
{
    // A request of exactly the maximum size is still decoded.
    if (bytes.size() > Constants::maxPushedRequestBytes)
        throw RuntimeException(QStringLiteral("Request is too large"), {{"bytes", QString::number(bytes.size())}},
                               HERE);
    return RPC::Payload<QJsonObject>::decode(bytes);
}

bool ClientRPCServer::isRealm(const PeerKey& peerKey) const
{
    return _realmDatabase.realm(peerKey).has_value();
}

// The realm is chosen by the key of the connection and not by anything in the request, so a caller
// reaches its own realm and no other. The result refers to the database's object, not to a copy.
Realm& ClientRPCServer::getRealm(const PeerKey& peerKey) const
{
    const std::optional<std::reference_wrapper<Realm>> realm = _realmDatabase.realm(peerKey);
    if (!realm)
        throw NotFoundException(QStringLiteral("Unknown realm"), {}, HERE);
    return realm->get();
}

// The lookup comes before the hand-over, so an unknown caller is refused without a change being
// passed on. The request is copied into the function, but the realm is held by reference and must
// still exist when the change runs.
void ClientRPCServer::updateUser(const PeerKey& caller, const QJsonObject& request) const
{
    Realm& realm = getRealm(caller);
    _handOver.run(realm, [this, &realm, request] { changeUser(realm, request); });
}

void ClientRPCServer::updateConfig(const PeerKey& caller, const QJsonObject& request) const
{
    Realm& realm = getRealm(caller);
    _handOver.run(realm, [this, &realm, request] { changeConfig(realm, request); });
}

// Members that are present replace their fields and the others stay: a request with only "email"
// leaves the name alone. A present member that is not a text empties its field. The user is read
// here rather than in updateUser, so the edit starts from what is stored when the change runs.
void ClientRPCServer::changeUser(Realm& realm, const QJsonObject& request) const
{
    CurrentUser user = realm.currentUser();
    if (request.contains(QLatin1String("name")))
        user.name = request.value(QLatin1String("name")).toString();
    if (request.contains(QLatin1String("email")))
        user.email = request.value(QLatin1String("email")).toString();
    if (request.contains(QLatin1String("company")))
        user.company = request.value(QLatin1String("company")).toString();
    if (request.contains(QLatin1String("description")))
        user.description = request.value(QLatin1String("description")).toString();
    // Only the keys count, never their values.
    if (request.contains(QLatin1String("removed")))
        user.isRemoved = true;
    // Neither flag can be turned back here: a removal is only set and guest status only ended.
    if (request.contains(QLatin1String("is_guest")))
        user.isGuest = false;
    realm.updateUser(user);
}

// Handles one kind of change per request. The first member found in the order below decides and
// the others are ignored, so a request with both "name" and "currentVersion" renames the realm and
// leaves its version as it was. The branches edit a copy, so a throw before updateConfig leaves
// the stored configuration unchanged.
void ClientRPCServer::changeConfig(Realm& realm, const QJsonObject& request) const
{
    ClientConfig config = realm.config();
    if (request.contains(QLatin1String("name"))) {
        config.name = request.value(QLatin1String("name")).toString();
        realm.updateConfig(config);
        return;
    }
    if (request.contains(QLatin1String("currentVersion"))) {
        const std::optional<VersionNumber> version = pushedVersion(request.value(QLatin1String("currentVersion")));
        // Tested before any field is set, so a bad version also keeps the download URLs from
        // changing.
        if (!version)
            throw RuntimeException(QStringLiteral("Invalid current version, not updating"), {}, HERE);
        config.currentVersion = version;
        // Both URLs are replaced along with the version; one that is missing from the request
        // becomes empty.
        config.downloadPageUrl = request.value(QLatin1String("downloadPageUrl")).toString();
        config.binariesDownloadUrl = request.value(QLatin1String("binariesDownloadUrl")).toString();
        realm.updateConfig(config);
        // Follows updateConfig because the check is given the realm, not the edited copy.
        _realmDatabase.checkVersion(realm);
        return;
    }
    if (request.contains(QLatin1String("minSupportedVersion"))) {
        const std::optional<VersionNumber> version =
            pushedVersion(request.value(QLatin1String("minSupportedVersion")));
        if (!version)
            throw RuntimeException(QStringLiteral("Invalid minimum supported version, not updating"), {}, HERE);
        // Unlike a new current version, this leaves the download URLs alone.
        config.minimumSupportedVersion = version;
        realm.updateConfig(config);
        _realmDatabase.checkVersion(realm);
        return;
    }
    if (request.contains(QLatin1String("removedPersistentPeer"))) {
        const PersistentPeer removed =
            PersistentPeer::fromJson(request.value(QLatin1String("removedPersistentPeer")).toObject());
        // Runs from the end so that removeAt does not shift an index still to be visited.
        // Duplicates all go: with the key at positions 1 and 2 of three peers, i takes 2, 1 and 0,
        // and one peer is left.
        for (int i = config.persistentPeers.size() - 1; i >= 0; --i) {
            if (config.persistentPeers.at(i).peerKey == removed.peerKey)
                config.persistentPeers.removeAt(i);
        }
        // The edited copy is passed because the realm's own configuration still names the peer at
        // this point. The result is kept so that a failed store puts the key back only when this
        // change took it out.
        const bool dropped = _keySets.removeUnlessNamed(removed.peerKey, realm, config);
        try {
            realm.updateConfig(config);
        } catch (...) {
            // The stored configuration still names the peer.
            if (dropped)
                _keySets.insert(removed.peerKey);
            throw;
        }
        return;
    }
    if (request.contains(QLatin1String("addedPersistentPeer"))) {
        const PersistentPeer added =
            PersistentPeer::fromJson(request.value(QLatin1String("addedPersistentPeer")).toObject());
        // Appended without looking for an earlier peer with the same key; a later removal drops
        // every entry with that key.
        config.persistentPeers.append(added);
        _keySets.insert(added.peerKey);
        // The undo below compares against the realm's stored configuration. The edited copy would
        // not do, since it already names the new peer.
        try {
            realm.updateConfig(config);
        } catch (...) {
            // Nothing names the peer when this realm's configuration did not.
            _keySets.removeUnlessNamed(added.peerKey, realm, realm.config());
            throw;
        }
        return;
    }
    // Reached when none of the five members is present, so an empty request fails too.
    throw RuntimeException(QStringLiteral("Unknown configuration updated"), {}, HERE);
}

QJsonObject ClientRPCServer::getEventLog(const PeerKey& caller, const QJsonObject& request) const
{
    // The log belongs to the device and not to one realm, so the caller only has to be a known
    // realm and the read does not pass through the hand-over.
    if (!isRealm(caller))
        throw RuntimeException(QStringLiteral("Unknown Realm"), {}, HERE);
    const std::optional<QDateTime> start = eventLogBound(request, QStringLiteral("start"));
    const std::optional<QDateTime> end = eventLogBound(request, QStringLiteral("end"));
    // As the log's own JSON: one member per second of events, the later
    // event of a second last; at most the bound's number of the earliest.
    const auto events = _eventLog.events();
    QJsonObject answer;
    // Both bounds are exclusive. With a start of 10:00:00 and an end of 10:00:05, events at
    // exactly those times are left out, while one at 10:00:00.400 is included.
    for (auto it = start ? events.upper_bound(*start) : events.begin(); it != events.end(); ++it) {
        if (end && !(it->first < *end))
            break;
        const QString key = it->first.toString(Qt::ISODate);
        // The key has no milliseconds, so events at 10:00:01.200 and 10:00:01.900 share one
        // member. A full answer therefore still accepts later events of a second it already holds,
        // and the loop stops at the first new second.
        if (answer.size() >= Constants::maxEventLogAnswerEntries && !answer.contains(key))
            break;
        answer.insert(key, it->second.toJson());
    }
    return answer;
}

} // namespace Realm
