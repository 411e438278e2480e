/*
 * Fetches a realm's user and configuration over RPC and stores them, keeping the persistent peer
 * key sets in step with the stored configuration. The constructor and the queued connection events
 * lead to updateRealm, which either logs why it skips or sends the request. The answer reaches
 * applyAnswer, which changes the key sets first and the realm second, and takes the key set
 * changes back when a write throws. Errors of the request and of applying its answer both end in
 * refreshFailed.
 */
#include "Pylvan/Realm/ClientRefresher.h"

#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/ClientConfig.h"
#include "Pylvan/Realm/CurrentUser.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/Realm.h"
#include "Wemba/Logging/EventLog/Event.h"
#include "Wemba/Logging/EventLog/Frame.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Procedure.h"

#include <QMetaType>
#include <QUrl>

#include <tuple>
#include <vector>

namespace Realm {

namespace {

// "RealmService::GetUser" with its empty request: the device sends no
// payload at all (an empty tuple writes nothing).
using GetUserWithoutRequest = RPC::Procedure<std::tuple<>, QJsonObject, RPC::Catalogue::RealmService::GetUserId>;

// A realm refreshed less than this many seconds ago (but not in the same
// second) is not asked again.
constexpr qint64 refresherQuietSeconds = 3599;

// Compares position by position, so [A, B] and [B, A] count as different; the loops in applyAnswer
// then find nothing to insert or remove.
bool samePeerKeys(const QList<PersistentPeer>& a, const QList<PersistentPeer>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).peerKey != b.at(i).peerKey)
            return false;
    }
    return true;
}

bool listsPeerKey(const QList<PersistentPeer>& peers, const PeerKey& key)
{
    for (const PersistentPeer& peer : peers) {
        if (peer.peerKey == key)
            return true;
    }
    return false;
}

} // namespace

ClientRefresher::ClientRefresher(RPC::Hub& hub, Database& realmDatabase, Relay::WantedRouters& wantedRouters,
                                 PersistentPeerKeys& persistentPeerKeys, PylvanEventLog& eventLog, QObject* parent,
                                 Clock& clock)
    : QObject(parent), _sender(hub, this), _hub(hub), _realmDatabase(realmDatabase),
      _keySets(realmDatabase, wantedRouters, persistentPeerKeys), _eventLog(eventLog), _clock(clock),
      _report(hub, realmDatabase, clock)
{
    // A queued connection copies its arguments, which Qt can do only for types it knows, so this
    // comes before the first queued PeerKey.
    qRegisterMetaType<PeerKey>("PeerKey");
    for (Realm& realm : _realmDatabase.realms()) {
        _leases.append(_hub.lease(realm.peerKey()));
        _report.watch(realm.peerKey());
        // A realm not connected yet is only logged as skipped here; its connection event brings
        // the refresh later.
        updateRealm(realm);
    }
    connect(&_realmDatabase, &Database::realmAdded, this, &ClientRefresher::onRealmAdded);
    connect(&_hub, &Packet::Hub::connected, this, &ClientRefresher::onPeerConnected, Qt::QueuedConnection);
    // The address, for the log; queued like the connection events above, so
    // that the report sees them in the hub's order.
    connect(&_hub, &Packet::Hub::connected, &_report, &ConnectionReport::connected, Qt::QueuedConnection);
    connect(&_hub, &Packet::Hub::disconnected, this, &ClientRefresher::onPeerDisconnected, Qt::QueuedConnection);
}

ClientRefresher::~ClientRefresher() = default;

// Takes the lease and starts the watch, but asks nothing yet: the refresh is left to the realm's
// next connection event.
void ClientRefresher::onRealmAdded(const PeerKey& realmKey)
{
    _leases.append(_hub.lease(realmKey));
    _report.watch(realmKey);
}

void ClientRefresher::onPeerDisconnected(const PeerKey& peerKey)
{
    _report.disconnected(peerKey);
}

void ClientRefresher::onPeerConnected(const PeerKey& peerKey)
{
    // A peer that is no realm of the database yields an empty optional and is ignored.
    if (const std::optional<std::reference_wrapper<Realm>> realm = _realmDatabase.realm(peerKey))
        updateRealm(realm->get());
}

void ClientRefresher::addSkip(EventLog::Severity severity, const QString& message)
{
    EventLog::Event event;
    event.insertFrame(EventLog::Frame(message, {}, HERE));
    if (severity == EventLog::Severity::Trace)
        _eventLog.addTrace(event);
    else
        _eventLog.addNotice(event);
}

void ClientRefresher::updateRealm(Realm& realm)
{
    if (realm.currentUser().isRemoved) {
        addSkip(EventLog::Severity::Notice, QStringLiteral("realm's user is marked as removed, not updating."));
        return;
    }
    // secsTo gives 0 when either time is invalid, so a realm without a valid last update is asked.
    // With a valid one, 3599 s is still skipped and 3600 s is asked.
    const qint64 seconds = realm.lastUpdate().secsTo(_clock.localNow());
    if (seconds != 0 && seconds <= refresherQuietSeconds) {
        addSkip(EventLog::Severity::Trace, QStringLiteral("realm last updated with the hour, not updating"));
        return;
    }
    const PeerKey realmKey = realm.peerKey();
    if (!_hub.isConnectedTo(realmKey)) {
        addSkip(EventLog::Severity::Notice, QStringLiteral("Not connected to the realm, not doing anything"));
        return;
    }
    // The answer handler keeps this pointer, so the realm object must still exist at the same
    // address when the answer arrives. The error handler needs only its copy of the key.
    Realm* asked = &realm;
    _sender.send<GetUserWithoutRequest>(
        realmKey, std::tuple<>(), [this, asked](const QJsonObject& answer) { applyAnswer(*asked, answer); },
        [this, realmKey](const Exception& e) { refreshFailed(realmKey, e); });
}

void ClientRefresher::applyAnswer(Realm& realm, const QJsonObject& answer)
{
    const PeerKey realmKey = realm.peerKey();
    std::vector<PeerKey> inserted;
    std::vector<PeerKey> removed;
    try {
        // Both are built before anything changes.
        const CurrentUser user = CurrentUser::fromJson(answer.value(QLatin1String("user")).toObject());
        // A missing "config", or one that is not an object, reaches the parser as an empty object.
        const ClientConfig config = ClientConfig::fromJson(answer.value(QLatin1String("config")).toObject());

        // With [A, B] stored and [B, C] in the answer, C is inserted and A is removed unless still
        // named. If a write then throws, A is inserted again and C is removed unless still named.
        const List<PersistentPeer> before = realm.persistentPeers();
        if (!samePeerKeys(before, config.persistentPeers)) {
            for (const PersistentPeer& peer : config.persistentPeers) {
                if (!listsPeerKey(before, peer.peerKey)) {
                    _keySets.insert(peer.peerKey);
                    inserted.push_back(peer.peerKey);
                }
            }
            for (const PersistentPeer& peer : before) {
                // The new configuration is passed along because the realm itself still holds the
                // old one here. Only keys really taken out are recorded, so the undo puts back no
                // others.
                if (!listsPeerKey(config.persistentPeers, peer.peerKey)
                    && _keySets.removeUnlessNamed(peer.peerKey, realm, config))
                    removed.push_back(peer.peerKey);
            }
        }
        realm.updateUser(user);
        realm.updateConfig(config);
    } catch (const Exception& e) {
        // A write that failed leaves the stored configuration: the key sets
        // follow it again.
        for (const PeerKey& key : removed)
            _keySets.insert(key);
        const ClientConfig stored = realm.config();
        for (const PeerKey& key : inserted)
            _keySets.removeUnlessNamed(key, realm, stored);
        refreshFailed(realmKey, e);
        return;
    }
    // Reached only after both writes succeeded, so receivers of the signal find the new data in
    // the realm.
    _realmDatabase.checkVersion(realm);
    emit realmUpdated(realmKey);
}

void ClientRefresher::refreshFailed(const PeerKey& realmKey, const Exception& e)
{
    EventLog::Event event = e.event();
    event.insertFrame(EventLog::Frame(QStringLiteral("Error updating realm ") + realmKey.encodeBase64(), {}, HERE));
    _eventLog.addError(event);
}

} // namespace Realm
