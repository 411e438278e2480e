// Feeds a lock client and the file-lock service what a realm (or any
// connected device) can send: pushed "FileLockService::Update" payloads and
// answers to an acquire. The first byte picks the way in:
//   0  a push from the project's realm      1  a push from another device
//   2  an acquire answer                    3  an acquire answer whose
//      "locks" are repeated (byte 2) * 64 times with distinct paths
// then the rest is the payload. Every input is refused cleanly or merged;
// a stranger's push changes nothing; the cache never holds more than its
// bound, nor a lock whose path or uuid is out of bounds.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/FileLock/ClientRPCServer.h"
#include "Pylvan/FileLock/Constants.h"
#include "Pylvan/FileLock/ProjectRealms.h"
#include "Pylvan/Realm/SystemTimer.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/SerializationException.h"
#include "Wemba/Util/Utilities.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

// The present for every client, through FixedClock, and for checkCache, which wants each cached
// expiration strictly later. The seeds are tied to it: "00:30:00.000Z" lies half an hour ahead, so
// moving this instant past that would leave them only ended locks.
const QDateTime fixedNow(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);

// Time stands still, so that a seed's expiration stays ahead.
class FixedClock : public Realm::Clock {
public:
    QDateTime now() const override { return fixedNow; }
    Realm::Timer* makeTimer(QObject* parent) override { return new Realm::SystemTimer(parent); }
};

// A connection that only names the device at its other end.
class NamedConnection : public RPC::Connection {
public:
    explicit NamedConnection(const PeerKey& peer) : _peer(peer) {}
    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    // The unnamed promise is taken by value, so it is destroyed unanswered when this returns.
    // Requests the harness wants to answer are picked up from the hub's sent list instead.
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return QUrl(); }

private:
    PeerKey _peer;
};

// Leads the RPC server from a pushed project uuid to the client under test; any other uuid yields
// null. The client is not owned, so it must outlive this object.
class OneProject : public FileLock::ProjectRealms {
public:
    OneProject(const QByteArray& uuid, FileLock::Client* client) : _uuid(uuid), _client(client) {}
    FileLock::Client* lockClientOf(const QByteArray& projectUuid) const override
    {
        return projectUuid == _uuid ? _client : nullptr;
    }

private:
    QByteArray _uuid;
    FileLock::Client* _client;
};

const QByteArray& project()
{
    // 32 hex digits give the 16 bytes that checkCache demands of a cached uuid. OneProject, the
    // acquire and the seeds all use this value, so a seed naming another project would not reach
    // the client.
    static const QByteArray uuid = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    return uuid;
}

// The state is a plain int so that a seed can also carry a number such as 7, beside the 0 and 1 of
// the others.
QJsonObject lockJson(const PeerKey& peer, const QString& path, int state, const QString& expiration)
{
    return QJsonObject{{"peer", peer.encodeBase64()},
                       {"uuid", toBase64Url(project())},
                       {"path", path},
                       {"expiration", expiration},
                       {"state", state}};
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    const PeerKey realm = fixedKey('\x22').publicKey();
    const PeerKey own = fixedKey('\x11').publicKey();
    const PeerKey other = fixedKey('\x44').publicKey();
    // Puts the mode byte in front, as LLVMFuzzerTestOneInput strips it; a mode 3 payload must
    // itself begin with the count byte.
    auto seed = [&](const char* name, char mode, const QByteArray& payload) {
        FuzzFiles::writeFile(dir.filePath(name), QByteArray(1, mode) + payload);
    };
    auto compact = [](const QJsonObject& json) { return QJsonDocument(json).toJson(QJsonDocument::Compact); };
    QJsonObject push = lockJson(other, "docs/a.txt", 0, "2030-01-01T00:30:00.000Z");
    push["version"] = "1";
    seed("push-lock", '\0', compact(push));
    QJsonObject release = push;
    release["state"] = 1;
    seed("push-release", '\0', compact(release));
    // Differs from push-lock only in the JSON type of "version": the number 1 in place of the
    // string "1".
    QJsonObject numbered = push;
    numbered["version"] = 1;
    seed("push-numbered-version", '\0', compact(numbered));
    seed("stranger-push", '\1', compact(push));
    // The first two locks name the file that the harness acquires. The second expires at
    // 01:00+01:00, which is 00:00 UTC and so exactly fixedNow: checkCache would not accept it in
    // the cache.
    const QJsonObject granted{{"result", true},
                              {"locks", QJsonArray{lockJson(own, "fuzz.txt", 0, "2030-01-01T00:30:00.000Z"),
                                                   lockJson(other, "fuzz.txt", 0, "2030-01-01T01:00:00.000+01:00"),
                                                   lockJson(other, "x", 7, "2030-01-02T00:00:00.000Z")}}};
    seed("answer", '\2', compact(granted));
    seed("answer-refused", '\2', compact(QJsonObject{{"result", false}}));
    // The count byte 0xff gives 255 % 200 = 55, times 64 = 3520 copies; with three locks that
    // makes 10560, within the limit of 12000.
    seed("answer-many", '\3', QByteArray(1, '\xff') + compact(granted));
    (void)realm;
}

// Lives across inputs, so whatever is left in the hub is seen by the next one. Members are built
// in declaration order: pool must precede map, key and map must precede hub, and realmKey must
// precede realmConnection.
struct World {
    World()
    {
        // Only the realm gets a connection; the stranger has none. The hub holds a pointer to a
        // member, so a World must stay where it was built.
        hub.connections.insert(realmKey, &realmConnection);
    }

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    PrivateKey key = fixedKey('\x11');
    FuzzSupport::RecordingHub hub{key, map};
    PeerKey realmKey = fixedKey('\x22').publicKey();
    PeerKey stranger = fixedKey('\x33').publicKey();
    NamedConnection realmConnection{realmKey};
    FixedClock clock;
};

// The answer with its locks repeated: each element of "locks" copies times
// times (at most about 12 000 copies in all), each copy's path ending in "#<n>".
QByteArray repeated(const QByteArray& payload, int times)
{
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return payload;
    QJsonObject answer = document.object();
    const QJsonArray locks = answer.value("locks").toArray();
    // Some thousands of locks in all, past the cache's bound.
    times = std::min(times, 12000 / std::max(1, int(locks.size())));
    QJsonArray many;
    for (int i = 0; i < times; ++i) {
        for (const QJsonValue& element : locks) {
            // An element that is no object becomes an empty one, so its copy holds just a path
            // such as "#0". Elements sharing a path still share it within one round, since the
            // number changes only between rounds.
            QJsonObject copy = element.toObject();
            copy["path"] = copy.value("path").toString() + QLatin1Char('#') + QString::number(i);
            many.append(copy);
        }
    }
    answer["locks"] = many;
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

void checkCache(FileLock::Client& client)
{
    FileLock::Cache& cache = client.cache();
    check(cache.size() <= FileLock::Constants::maxLocksPerRealm, "the cache holds more than its bound");
    // A far-off limit turns the expiry query into a listing of the cache. The size comparison
    // below is needed because a lock missing from this list would otherwise escape the checks in
    // the loop.
    const QList<FileLock::Lock> all = cache.getAboutToExpireLocks(QDateTime(QDate(9999, 1, 1), QTime(0, 0), Qt::UTC));
    check(all.size() == cache.size(), "a cached lock has no valid expiration");
    for (const FileLock::Lock& lock : all) {
        check(lock.path().size() <= FileLock::Constants::maxPathLength, "a cached path is too long");
        check(lock.projectUuid().size() == FileLock::Constants::projectUuidBytes, "a cached uuid is not 16 bytes");
        check(lock.state() == FileLock::State::Locked, "a cached lock is not Locked");
        check(lock.expiration() > fixedNow, "a cached lock has ended");
    }
    // The floor of 64 gives small caches some slack: up to 258 instants for 64 locks or fewer, 402
    // for 100.
    check(cache.queuedInstants() <= 4 * std::max(cache.size(), 64) + 2, "the expiration queue grows without bound");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    return 0;
}

// Each input gets a new client with its own cache, while the hub is shared. A push goes through
// the RPC server to the client; an answer goes through the promise of a request that the client
// really made and the hub recorded. Both ways end in checkCache.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input, hence after LLVMFuzzerInitialize has started the hub world.
    static World world;
    if (size < 1)
        return 0;
    const int mode = data[0] % 4;
    QByteArray payload(reinterpret_cast<const char*>(data) + 1, int(size) - 1);

    // The limits on cache size after a push count on this client starting empty. Client, projects
    // and server are declared so that each is destroyed before what it refers to.
    auto client = std::make_unique<FileLock::Client>(world.hub, world.realmKey, nullptr, world.clock);
    OneProject projects(project(), client.get());
    FileLock::ClientRPCServer server(projects);

    if (mode <= 1) {
        QJsonObject request;
        try {
            request = RPC::Payload<QJsonObject>::decode(payload);
        } catch (const Serialization::Exception&) {
            // Bytes that do not decode as a JSON payload never reach the handler, so there is
            // nothing to check.
            return 0;
        }
        const PeerKey& caller = mode == 0 ? world.realmKey : world.stranger;
        try {
            check(server.handleUpdateRequest(caller, request).isEmpty(), "a push was answered with content");
        } catch (const RuntimeException& e) {
            // The one refusal allowed; it may come from either caller.
            check(e.message() == QLatin1String("Incorrect version"), "a push was refused with another error");
        }
        // One push describes one lock, so the realm can add at most one and a stranger none.
        check(client->cache().size() <= (mode == 0 ? 1 : 0), "a push changed more than it may");
    } else {
        if (mode == 3 && !payload.isEmpty()) {
            // Ranges from 0 to 199 * 64 = 12736; repeated() lowers it further according to the
            // number of locks.
            const int times = (static_cast<unsigned char>(payload[0]) % 200) * 64;
            payload = repeated(payload.mid(1), times);
        }
        QFuture<bool> granted = client->acquireLock(project(), QStringLiteral("fuzz.txt"));
        check(world.hub.sent.size() == 1, "an acquire did not send one request");
        // Moved out first, because the promise must survive clearing the list.
        FuzzSupport::RecordingHub::Sent sent = std::move(world.hub.sent.front());
        world.hub.clearSent();
        const QJsonObject request = RPC::Payload<QJsonObject>::decode(sent.payload);
        check(request.value("version") == QJsonValue("1"), "an acquire without its version");
        // The fuzzed bytes become the answer. Even a malformed one has to finish the future, and
        // without an event loop being run here; whether the lock was granted is left open.
        sent.promise->succeed(payload);
        sent.promise.reset();
        check(granted.isFinished(), "an answered acquire did not finish");
        // Must come before the release, which takes away locks that this check should see.
        checkCache(*client);
        // Releasing the file drops every lock on it.
        client->releaseLock(project(), QStringLiteral("fuzz.txt"));
        // Drops whatever the release sent, or the next acquire would find more than its one
        // request.
        world.hub.clearSent();
        check(client->cache().findByFileInfo(project(), QStringLiteral("fuzz.txt")).isEmpty(),
              "a released file still has locks");
    }
    // Covers the push modes, and after an answer checks the cache and its queue again once locks
    // have been removed.
    checkCache(*client);
    return 0;
}
