// The realm client service between real hubs on the in-process loopback
// network: the device's realm database with the service on its protocol
// map, its realm pushing changes and asking for the event log, and a
// stranger doing the same. The hand-over of changes to the realm's thread
// and its end at shutdown.
#include "Pylvan/Realm/Support/RealmClientWorld.h"

#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/UpdateHandOver.h"
#include "Wemba/Logging/NotFoundException.h"

#include <QThread>

#include <atomic>
#include <thread>

namespace RealmClientServiceTestLocal {

namespace {

using RealmClientWorld::peerKeysOf;
using RealmClientWorld::withPeers;
using RealmServer = RealmTesting::RealmServerStandIn;
using RealmTesting::configJson;
using RealmTesting::userJson;

class RealmClientServiceTest : public RealmClientWorld::Fixture {
protected:
    RealmClientServiceTest()
    {
        QJsonObject guest = userJson("Ada");
        guest.insert("is_guest", true);
        writeRealm(realmKey(), withPeers(configJson(realmKey()), {kept}), guest);
        // Another realm of the device, never connected, naming a peer too.
        writeRealm(otherRealm, withPeers(configJson(otherRealm, "Other"), {shared}));
        open();
        EXPECT_TRUE(pumpUntil([&] { return realmNode.hub().isConnectedTo(device.peer()); }));
    }

    QString pushUser(const QJsonObject& request, Node* from = nullptr)
    {
        return settled(RealmServer::pushUser((from ? *from : realmNode).hub(), device.peer(), request));
    }
    QString pushConfig(const QJsonObject& request, Node* from = nullptr)
    {
        return settled(RealmServer::pushConfig((from ? *from : realmNode).hub(), device.peer(), request));
    }
    Realm::Realm& realm() { return realmOf(realmKey()); }
    // The stranger connects to the device by its own lease.
    void connectStranger()
    {
        strangerLease = std::make_unique<Packet::Lease>(stranger.hub().lease(device.peer()));
        ASSERT_TRUE(pumpUntil([&] { return stranger.hub().isConnectedTo(device.peer()); }));
    }

    const PeerKey kept = RealmTesting::newPeer();
    const PeerKey otherRealm = RealmTesting::newPeer();
    const PeerKey shared = RealmTesting::newPeer();
    std::unique_ptr<Packet::Lease> strangerLease;
};

TEST_F(RealmClientServiceTest, UpdateUserChangesOnlyWhatTheRequestNames)
{
    struct Case {
        const char* name;
        QJsonObject request;
        QJsonObject changes;
    };
    const Case cases[] = {
        {"email only", {{"email", "new@example.org"}}, {{"email", "new@example.org"}}},
        {"removed false still removes", {{"removed", false}}, {{"is_removed", true}}},
        {"is_guest true clears the flag", {{"is_guest", true}}, {{"is_guest", false}}},
        {"texts, a non-text is empty",
         {{"name", "Bea"}, {"company", 7}, {"description", "ops"}, {"unknown", "x"}},
         {{"name", "Bea"}, {"company", ""}, {"description", "ops"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject expected = realm().currentUser().toJson();
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it)
            expected.insert(it.key(), it.value());
        clock.advance(1000);
        EXPECT_EQ(pushUser(c.request), QString());
        EXPECT_EQ(realm().currentUser().toJson(), expected);
        EXPECT_EQ(jsonFileOf(realmKey(), "current_user.json"), expected);
        EXPECT_EQ(realm().lastUpdate(), clock.localNow());
    }
}

TEST_F(RealmClientServiceTest, AStrangerIsRefusedAndChangesNothing)
{
    connectStranger();
    const QByteArray user = fileOf(realmKey(), "current_user.json");
    const QByteArray config = fileOf(realmKey(), "config.json");
    EXPECT_EQ(pushUser({{"email", "evil@example.org"}}, &stranger), "Unknown realm");
    EXPECT_EQ(pushConfig({{"name", "Evil"}}, &stranger), "Unknown realm");
    EXPECT_EQ(pushConfig({{"removedPersistentPeer", Realm::PersistentPeer(kept, "", "").toJson()}}, &stranger),
              "Unknown realm");
    EXPECT_EQ(settled(RealmServer::askEventLog(stranger.hub(), device.peer(), {})), "Unknown Realm");
    EXPECT_EQ(fileOf(realmKey(), "current_user.json"), user);
    EXPECT_EQ(fileOf(realmKey(), "config.json"), config);
    EXPECT_TRUE(keySetsHold(kept));
    EXPECT_TRUE(realm().lastUpdate().isNull());
    EXPECT_FALSE(service->isRealm(stranger.peer()));
    EXPECT_TRUE(service->isRealm(otherRealm));
    EXPECT_EQ(TestSupport::thrownMessage([&] { service->getRealm(stranger.peer()); }), "Unknown realm");
    try {
        service->getRealm(stranger.peer());
    } catch (const NotFoundException&) {
    } catch (...) {
        ADD_FAILURE() << "not a NotFoundException";
    }
}

TEST_F(RealmClientServiceTest, UpdateConfigMakesExactlyOneChange)
{
    struct Case {
        const char* name;
        QJsonObject request;
        QString failure;
        // The configuration's JSON members after the push.
        QJsonObject changes;
    };
    const Case cases[] = {
        {"name before version", {{"name", "Renamed"}, {"currentVersion", "9.9.9"}}, "", {{"name", "Renamed"}}},
        {"bad current version decides", {{"currentVersion", "nine"}, {"minSupportedVersion", "1.0.0"}},
         "Invalid current version, not updating", {}},
        {"non-text current version", {{"currentVersion", 3}}, "Invalid current version, not updating", {}},
        {"bad minimum version", {{"minSupportedVersion", "1.x"}}, "Invalid minimum supported version, not updating",
         {}},
        {"nothing known", {}, "Unknown configuration updated", {}},
        {"snake case is not known", {{"current_version", "3.0.0"}}, "Unknown configuration updated", {}},
        {"version without URLs empties them",
         {{"currentVersion", "3.1.0"}},
         "",
         {{"current_version", "3.1.0"}, {"download_page_url", ""}, {"binaries_download_url", ""}}},
        {"version with URLs",
         {{"currentVersion", "3.2.0-rc1"}, {"downloadPageUrl", "https://d"}, {"binariesDownloadUrl", "https://b"}},
         "",
         {{"current_version", "3.2.0-rc1"}, {"download_page_url", "https://d"}, {"binaries_download_url", "https://b"}}},
        {"minimum version", {{"minSupportedVersion", "2.5.0"}}, "", {{"minimum_supported_version", "2.5.0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject expected = realm().config().toJson();
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it)
            expected.insert(it.key(), it.value());
        const QByteArray before = fileOf(realmKey(), "config.json");
        EXPECT_EQ(pushConfig(c.request), c.failure);
        EXPECT_EQ(realm().config().toJson(), expected);
        if (c.failure.isEmpty())
            EXPECT_EQ(jsonFileOf(realmKey(), "config.json"), expected);
        else
            EXPECT_EQ(fileOf(realmKey(), "config.json"), before);
    }
    // The version pushes reached the verdict.
    EXPECT_EQ(database->keptVersionInfo().downloadPageUrl, "https://d");
}

// A peer added twice is listed twice and removed by one removal; it leaves
// the key sets only when no other realm names it.
class RealmClientServicePeersTest : public RealmClientServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealmClientServicePeersTest, APeerAddedTwiceAndRemovedOnceIsGone)
{
    const bool otherRealmNamesPeer = GetParam();
    const PeerKey peer = otherRealmNamesPeer ? shared : RealmTesting::newPeer();
    const QJsonObject added = Realm::PersistentPeer(peer, "Vault", "offsite").toJson();
    ASSERT_EQ(pushConfig({{"addedPersistentPeer", added}}), QString());
    ASSERT_EQ(pushConfig({{"addedPersistentPeer", added}}), QString());
    EXPECT_EQ(peerKeysOf(realm().persistentPeers()), (QList<PeerKey>{kept, peer, peer}));
    EXPECT_TRUE(keySetsHold(peer));
    const QJsonArray stored = jsonFileOf(realmKey(), "config.json").value("persistent_peers").toArray();
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored.at(2).toObject(), added);

    const QJsonObject removal{{"removedPersistentPeer", QJsonObject{{"peer_key", peer.encodeBase64()}}}};
    ASSERT_EQ(pushConfig(removal), QString());
    EXPECT_EQ(peerKeysOf(realm().persistentPeers()), QList<PeerKey>{kept});
    EXPECT_EQ(jsonFileOf(realmKey(), "config.json").value("persistent_peers").toArray().size(), 1);
    EXPECT_EQ(keySetsHold(peer), otherRealmNamesPeer);
    EXPECT_TRUE(keySetsHold(kept));
    EXPECT_TRUE(keySetsHold(realmKey()));
    EXPECT_EQ(peerKeysOf(realmOf(otherRealm).persistentPeers()), QList<PeerKey>{shared});

    // A malformed peer is refused before anything changes.
    const QJsonObject bad{{"addedPersistentPeer", QJsonObject{{"peer_key", "short"}}}};
    EXPECT_EQ(TestSupport::thrownMessage([&] { service->updateConfig(realmKey(), bad); }),
              "Invalid size byte array for public key");
    EXPECT_EQ(peerKeysOf(realm().persistentPeers()), QList<PeerKey>{kept});
}

INSTANTIATE_TEST_SUITE_P(AnotherRealm, RealmClientServicePeersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NamesThePeer" : "NamesOthers");
                         });

// The realm's own key, removed as a persistent peer while its configuration's
// "peer_key" names another key (as an answer to GetUser may have left it),
// stays in the key sets: the realm server is wanted as long as the realm is.
TEST_F(RealmClientServiceTest, TheRealmServerNeverLeavesTheKeySets)
{
    Realm::ClientConfig config = realm().config();
    config.peerKey = RealmTesting::newPeer();
    realm().updateConfig(config);
    const QJsonObject removal{{"removedPersistentPeer", QJsonObject{{"peer_key", realmKey().encodeBase64()}}}};
    ASSERT_EQ(pushConfig(removal), QString());
    EXPECT_TRUE(keySetsHold(realmKey()));
    EXPECT_TRUE(keySetsHold(kept));
}

TEST_F(RealmClientServiceTest, EventLogAnswersTheEventsBetweenItsBounds)
{
    const QDateTime base(QDate(2031, 3, 1), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < 5; ++i) {
        EventLog::Event event;
        event.insertFrame(EventLog::Frame(QStringLiteral("event %1").arg(i), {}, HERE));
        event.setTimestamp(base.addSecs(i * 10));
        eventLog.addNotice(event);
    }
    const auto keysOf = [&](const QJsonObject& request) {
        QFuture<QJsonObject> answer = RealmServer::askEventLog(realmNode.hub(), device.peer(), request);
        EXPECT_EQ(settled(answer), QString());
        QStringList keys;
        if (answer.resultCount() == 1)
            keys = answer.result().keys();
        return keys;
    };
    const auto at = [&](int i) { return base.addSecs(i * 10).toString(Qt::ISODate); };
    EXPECT_EQ(keysOf({}), (QStringList{at(0), at(1), at(2), at(3), at(4)}));
    EXPECT_EQ(keysOf({{"start", at(1)}}), (QStringList{at(2), at(3), at(4)}));
    EXPECT_EQ(keysOf({{"start", at(1)}, {"end", at(4)}}), (QStringList{at(2), at(3)}));
    EXPECT_EQ(keysOf({{"end", at(2)}}), (QStringList{at(0), at(1)}));
    const QJsonObject answer = service->getEventLog(realmKey(), {{"start", at(3)}});
    EXPECT_EQ(answer.value(at(4)).toObject(), eventLog.events().rbegin()->second.toJson());
}

TEST_F(RealmClientServiceTest, AnEventLogAnswerHoldsTheEarliestEventsUpToItsBound)
{
    const QDateTime base(QDate(2031, 3, 1), QTime(12, 0), Qt::UTC);
    const int count = Realm::Constants::maxEventLogAnswerEntries + 5;
    for (int i = 0; i < count; ++i) {
        EventLog::Event event;
        event.insertFrame(EventLog::Frame(QStringLiteral("event"), {}, HERE));
        event.setTimestamp(base.addSecs(i));
        eventLog.addTrace(event);
    }
    const QJsonObject all = service->getEventLog(realmKey(), {});
    EXPECT_EQ(all.size(), Realm::Constants::maxEventLogAnswerEntries);
    EXPECT_TRUE(all.contains(base.toString(Qt::ISODate)));
    EXPECT_FALSE(all.contains(base.addSecs(count - 1).toString(Qt::ISODate)));
    // The next page starts after the last key.
    const QJsonObject rest =
        service->getEventLog(realmKey(), {{"start", base.addSecs(Realm::Constants::maxEventLogAnswerEntries - 1).toString(Qt::ISODate)}});
    EXPECT_EQ(rest.size(), 5);
}

TEST_F(RealmClientServiceTest, OversizedAndMalformedRequestsAreRefused)
{
    const QByteArray before = fileOf(realmKey(), "current_user.json");
    const QString big(Realm::Constants::maxPushedRequestBytes, QLatin1Char('a'));
    EXPECT_EQ(pushUser({{"name", big}}), "Request is too large");
    EXPECT_EQ(fileOf(realmKey(), "current_user.json"), before);
    // Just below the bound is taken.
    const QString fits(Realm::Constants::maxPushedRequestBytes - 20, QLatin1Char('b'));
    EXPECT_EQ(pushUser({{"name", fits}}), QString());
    EXPECT_EQ(realm().currentUser().name, fits);
    EXPECT_EQ(TestSupport::thrownMessage([] { Realm::ClientRPCServer::decodeRequest("[1, 2]"); }).isEmpty(), false);
    EXPECT_EQ(TestSupport::thrownMessage([] { Realm::ClientRPCServer::decodeRequest("{\"name\": \"x\"}"); }),
              "<nothing thrown>");
}

// A change from a pool thread is made on the realm's thread; an exception
// there reaches the caller with its message.
TEST_F(RealmClientServiceTest, ChangesAreMadeOnTheRealmsThreadAndTheirErrorsCarriedBack)
{
    QThread* changedOn = nullptr;
    QObject::connect(&realm(), &Realm::Realm::userRemoved, &realm(), [&] { changedOn = QThread::currentThread(); },
                     Qt::DirectConnection);
    std::atomic<bool> done{false};
    QString failure;
    std::thread caller([&] {
        failure = TestSupport::thrownMessage([&] { service->updateUser(realmKey(), {{"removed", true}}); });
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    caller.join();
    EXPECT_EQ(failure, "<nothing thrown>");
    EXPECT_EQ(changedOn, QThread::currentThread());
    EXPECT_TRUE(realm().currentUser().isRemoved);

    done = false;
    std::thread refused([&] {
        failure = TestSupport::thrownMessage([&] { service->updateConfig(realmKey(), {{"currentVersion", "x"}}); });
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    refused.join();
    EXPECT_EQ(failure, "Invalid current version, not updating");
}

// Once stopped, a change waiting for the realm's thread gives up, and its
// work never runs, even when the realm's thread gets to its queue later.
TEST_F(RealmClientServiceTest, AWaitingChangeGivesUpWhenTheServiceStops)
{
    const QByteArray before = fileOf(realmKey(), "current_user.json");
    std::atomic<bool> done{false};
    QString failure;
    std::thread caller([&] {
        failure = TestSupport::thrownMessage([&] { service->updateUser(realmKey(), {{"email", "late@example.org"}}); });
        done = true;
    });
    // The main thread runs no events: the change waits.
    while (service->waitingChanges() == 0)
        std::this_thread::yield();
    service->stop();
    caller.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(failure, "Shutting down, the change was not made");
    HubDevices::drainEvents();
    EXPECT_EQ(fileOf(realmKey(), "current_user.json"), before);
    EXPECT_EQ(realm().currentUser().email, "ada@example.org");
    // Later changes give up at once, from any thread.
    std::thread([&] {
        failure = TestSupport::thrownMessage([&] { service->updateUser(realmKey(), {{"email", "x@example.org"}}); });
    }).join();
    EXPECT_EQ(failure, "Shutting down, the change was not made");
    EXPECT_EQ(TestSupport::thrownMessage([&] { service->updateConfig(realmKey(), {{"name", "x"}}); }),
              "Shutting down, the change was not made");
    EXPECT_EQ(realm().currentUser().email, "ada@example.org");
}

} // namespace

} // namespace RealmClientServiceTestLocal
