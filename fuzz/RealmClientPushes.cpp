// Feeds the device's realm client service and refresher what a realm (or a
// stranger) can send. The first byte picks the way in:
//   0  "UpdateUser" from the realm          1  "UpdateConfig" from the realm
//   2  "EventLog" from the realm            3  "UpdateConfig" from a stranger
//   4  the realm's answer to "GetUser"
// then the rest is the payload. Every input ends in a clean refusal or a
// change; the realm's files always hold what the realm holds (rewritten
// whole or not at all), a stranger changes nothing, an event-log answer
// holds at most its bound, and every peer the realm names is in the key sets.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/ClientRPCServer.h"
#include "Pylvan/Realm/ClientRefresher.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/SystemTimer.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

// Time stands still: every refresh is in the same second as the last one,
// so the refresher always asks.
class StillClock : public Realm::Clock {
public:
    QDateTime now() const override { return QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC); }
    // Only now() is frozen; the timers handed out are real ones.
    Realm::Timer* makeTimer(QObject* parent) override { return new Realm::SystemTimer(parent); }
};

class RealmConnection : public RPC::Connection {
public:
    explicit RealmConnection(const PeerKey& peer) : _peer(peer) {}
    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    // The promise is taken by value and dies unanswered on return, so nothing sent straight
    // through this connection gets a reply.
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return QUrl(); }

private:
    PeerKey _peer;
};

// Both the state the world starts from and the one renew() goes back to. It names a single
// persistent peer, so going back also shrinks a list that has grown.
QJsonObject baseConfig(const PeerKey& realm)
{
    return QJsonObject{{"name", "Fuzz realm"},
                       {"peer_key", realm.encodeBase64()},
                       {"download_page_url", "https://example.org/d"},
                       {"binaries_download_url", "https://example.org/b"},
                       {"current_version", "2.0.0"},
                       {"minimum_supported_version", "1.0.0"},
                       {"persistent_peers",
                        QJsonArray{QJsonObject{{"peer_key", fixedKey('\x55').publicKey().encodeBase64()},
                                               {"title", "vault"},
                                               {"description", ""}}}}};
}

// is_removed has to stay false here, because renew() uses this user to bring a removed one back.
QJsonObject baseUser()
{
    return QJsonObject{{"name", "Ada"},      {"email", "ada@example.org"}, {"company", "Acme"},
                       {"description", ""}, {"is_guest", true},           {"is_removed", false}};
}

QByteArray compactJson(const QJsonObject& json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const PeerKey realm = fixedKey('\x22').publicKey();
    const QJsonObject peer{{"peer_key", fixedKey('\x66').publicKey().encodeBase64()}, {"title", "t"}};
    // The mode byte is put in front as a one-byte array, which also works for mode 0, where a C
    // string would end at once.
    auto seed = [&](const char* name, char mode, const QJsonObject& payload) {
        FuzzFiles::writeFile(dir.filePath(name), QByteArray(1, mode) + compactJson(payload));
    };
    seed("user-email", '\0', {{"email", "new@example.org"}});
    seed("user-removed", '\0', {{"removed", false}});
    seed("user-guest", '\0', {{"is_guest", true}, {"name", 5}});
    // Pushes spell configuration keys in camel case (currentVersion), while the stored file uses
    // current_version, so a push is not a fragment of config.json.
    seed("config-name", '\1', {{"name", "Renamed"}, {"currentVersion", "3.0.0"}});
    seed("config-version", '\1', {{"currentVersion", "3.0.0"}, {"downloadPageUrl", "https://d"}});
    seed("config-bad-version", '\1', {{"currentVersion", "x.y"}});
    seed("config-minimum", '\1', {{"minSupportedVersion", "1.5.0"}});
    seed("config-add-peer", '\1', {{"addedPersistentPeer", peer}});
    // Names the peer of seed 0x66, which baseConfig does not list, so on a fresh world this
    // removes a peer that is not there.
    seed("config-remove-peer", '\1', {{"removedPersistentPeer", peer}});
    seed("config-empty", '\1', {});
    seed("event-log", '\2', {{"start", "2029-12-31T00:00:00Z"}, {"end", "2031-01-01T00:00:00Z"}});
    seed("stranger-config", '\3', {{"name", "Evil"}});
    // The answer lists peer 0x66 in place of the 0x55 that the world starts with, so taking it
    // both drops a peer and adds one.
    QJsonObject config = baseConfig(realm);
    config.insert("persistent_peers", QJsonArray{peer});
    seed("get-user", '\4', {{"config", config}, {"user", baseUser()}});
    QJsonObject badKey = config;
    badKey.insert("peer_key", "short");
    seed("get-user-bad-key", '\4', {{"config", badKey}, {"user", baseUser()}});
    seed("get-user-no-config", '\4', {{"user", baseUser()}});
}

// Lives across inputs, so changes made by one input are still there for the next. The checks
// therefore compare the files with the realm's present state, not with the starting values.
struct World {
    World()
    {
        hub.connections.insert(realmKey, &realmConnection);
        const QString realms = FuzzFiles::freshDirectory(QStringLiteral("realms"));
        // The realm's directory is named after its encoded key, and both files must be on disk
        // before the database is constructed, because the realm is looked up in it right
        // afterwards.
        realmDir = QDir(realms).filePath(realmKey.encodeBase64());
        QDir().mkpath(realmDir);
        FuzzFiles::writeFile(QDir(realmDir).filePath("config.json"), compactJson(baseConfig(realmKey)));
        FuzzFiles::writeFile(QDir(realmDir).filePath("current_user.json"), compactJson(baseUser()));
        database = std::make_unique<Realm::Database>(QDir(realms), hub, certificates, network, routers, keys,
                                                     QStringLiteral("http://127.0.0.1:1"), std::nullopt,
                                                     std::nullopt, nullptr, std::nullopt, clock);
        // The optional is dereferenced unchecked, so the files above must load. The pointer is
        // kept for all later inputs and relies on the database holding on to the same Realm
        // object.
        realm = &database->realm(realmKey)->get();
    }

    // A file that cannot be opened reads as empty bytes. checkRealm() then parses an empty object,
    // which does not match the realm's JSON, so a lost file shows up as a difference.
    QByteArray fileBytes(const char* name) const
    {
        QFile file(QDir(realmDir).filePath(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A removed user is never refreshed again and pushed peers pile up: the
    // realm starts over then.
    void renew()
    {
        if (realm->currentUser().isRemoved)
            realm->updateUser(Realm::CurrentUser(baseUser()));
        // With 17 or more peers the base configuration is put back, leaving one; 16 are still left
        // alone.
        if (realm->persistentPeers().size() > 16)
            realm->updateConfig(Realm::ClientConfig(baseConfig(realmKey)));
    }

    // Compares parsed objects, so spacing and key order do not matter. Text that does not parse,
    // such as a half-written file, becomes an empty object and fails the comparison.
    void checkRealm() const
    {
        check(QJsonDocument::fromJson(fileBytes("config.json")).object() == realm->config().toJson(),
              "config.json differs from the realm's configuration");
        check(QJsonDocument::fromJson(fileBytes("current_user.json")).object() == realm->currentUser().toJson(),
              "current_user.json differs from the realm's user");
        // Checked in one direction only: each named peer must be in both sets, but a key in the
        // sets that no peer names is not reported.
        for (const Realm::PersistentPeer& peer : realm->persistentPeers())
            check(keys.contains(peer.peerKey) && routers.routers().contains(peer.peerKey),
                  "a named persistent peer is missing from the key sets");
        check(keys.contains(realmKey) && routers.routers().contains(realmKey), "the realm server left the key sets");
    }

    // Members are built in this order and destroyed in reverse. The map is given the pool, the hub
    // the key and the map, and the connection the realm's key, so each must follow what it uses.
    // The database comes after everything handed to it and so goes first.
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    PrivateKey key = fixedKey('\x11');
    FuzzSupport::RecordingHub hub{key, map};
    PeerKey realmKey = fixedKey('\x22').publicKey();
    PeerKey stranger = fixedKey('\x33').publicKey();
    RealmConnection realmConnection{realmKey};
    StillClock clock;
    CertificateDatabase certificates;
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(5)};
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    QString realmDir;
    std::unique_ptr<Realm::Database> database;
    Realm::Realm* realm = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1)
        return 0;
    // The remainder gives every first byte a mode: 7 means 2, and 255 means 0. A one-byte input is
    // valid and has an empty payload.
    const int mode = data[0] % 5;
    const QByteArray payload(reinterpret_cast<const char*>(data) + 1, int(size) - 1);
    // Must come before the snapshots below, since it may rewrite both files, and in mode 3 that
    // would look like the stranger's doing.
    world.renew();
    // A log per input: it only grows.
    PylvanEventLog eventLog;
    Realm::ClientRPCServer service(*world.database, world.routers, world.keys, eventLog);
    const QByteArray configBefore = world.fileBytes("config.json");
    const QByteArray userBefore = world.fileBytes("current_user.json");

    if (mode <= 3) {
        try {
            // Decoding sits inside the try, so a malformed payload counts as a refusal just like
            // one from the service. Only Exception and its subclasses are accepted as refusals;
            // other types escape.
            const QJsonObject request = Realm::ClientRPCServer::decodeRequest(payload);
            switch (mode) {
            case 0:
                service.updateUser(world.realmKey, request);
                break;
            case 1:
                service.updateConfig(world.realmKey, request);
                break;
            case 2:
                check(service.getEventLog(world.realmKey, request).size()
                          <= Realm::Constants::maxEventLogAnswerEntries,
                      "an event-log answer beyond its bound");
                break;
            default:
                service.updateConfig(world.stranger, request);
                // A refusal leaves through the exception, so this line is reached only when the
                // push was accepted.
                check(false, "a stranger's push was taken");
            }
        } catch (const Exception&) {
        }
        // Raw bytes are compared here, unlike in checkRealm(), so even a rewrite with the same
        // values in another layout is caught.
        if (mode == 3)
            check(world.fileBytes("config.json") == configBefore && world.fileBytes("current_user.json") == userBefore,
                  "a stranger's push changed the realm's files");
    } else {
        // Lives until the end of this branch, so it is still there when its request is answered
        // below.
        Realm::ClientRefresher refresher(world.hub, *world.database, world.routers, world.keys, eventLog, nullptr,
                                         world.clock);
        // The construction asked once already; this input answers that.
        check(world.hub.sent.size() == 1, "a refresh did not send one request");
        // Moved out before the record is cleared, since clearing would otherwise take away the
        // promise that is answered below.
        FuzzSupport::RecordingHub::Sent sent = std::move(world.hub.sent.front());
        world.hub.clearSent();
        check(sent.payload.isEmpty(), "GetUser carried a request");
        check(sent.procedureId == RPC::Catalogue::RealmService::GetUser::identifierBytes(), "not GetUser");
        // The payload goes in as raw bytes without passing decodeRequest, so malformed JSON
        // reaches the refresher's own handling.
        sent.promise->succeed(payload);
        sent.promise.reset();
    }
    // Runs for every mode, after refusals too, so a push that throws halfway must still leave the
    // files and the realm in agreement.
    world.checkRealm();
    // Drops whatever this input left in the record, because a later mode 4 input expects to find
    // exactly one request there.
    world.hub.clearSent();
    return 0;
}
