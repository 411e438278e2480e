// The realm client refresher between real hubs on the in-process loopback
// network: the device's realm database and refresher, its realm answering
// "RealmService::GetUser" through the realm tests' stand-in, and a stranger.
// Time moves by hand.
#include "Pylvan/Realm/Support/RealmClientWorld.h"

namespace ClientRefresherTestLocal {

namespace {

using RealmClientWorld::peerKeysOf;
using RealmClientWorld::withPeers;
using RealmTesting::configJson;
using RealmTesting::userJson;

class ClientRefresherTest : public RealmClientWorld::Fixture {
protected:
    int asked() const { return realmSide.count("GetUser"); }
    // A connection event of the realm, as the hub reports one.
    void reconnect() { emit device.hub().connected(realmKey(), QUrl("loopback:x")); }
    bool answered(int updates) { return pumpUntil([&] { return updated.size() >= updates; }); }
    // Every request sent so far has been answered and applied (the hub may
    // connect while the refresher is built, so a refresh may come from the
    // construction and from the connection event).
    bool settled()
    {
        HubDevices::drainEvents();
        return pumpUntil([&] { return updated.size() == asked(); });
    }
};

TEST_F(ClientRefresherTest, AConnectionAsksOnceAnHourAndTheAnswerRewritesBothFiles)
{
    writeRealm(realmKey(), configJson(realmKey(), "Acme"), userJson("Ada"));
    QJsonObject newConfig = configJson(realmKey(), "Acme Two");
    newConfig.insert("current_version", "3.0.0");
    QJsonObject newUser = userJson("Ada Lovelace");
    newUser.insert("email", "ada@acme.example");
    realmSide.answerGetUser(newConfig, newUser);

    // A realm the device cannot reach.
    const PeerKey nowhere = RealmTesting::newPeer();
    writeRealm(nowhere, configJson(nowhere, "Nowhere"));
    open();
    startRefresher();
    EXPECT_FALSE(eventsStartingWith("Not connected to the realm, not doing anything").isEmpty());
    // The realm is asked as soon as it is connected, with no request bytes
    // at all.
    ASSERT_TRUE(answered(1));
    ASSERT_TRUE(settled());
    const auto request = realmSide.requestsOf("GetUser").first();
    EXPECT_EQ(request.caller, device.peer());
    EXPECT_TRUE(request.raw.isEmpty());
    EXPECT_EQ(updated.first(), realmKey());

    Realm::Realm& realm = realmOf(realmKey());
    EXPECT_EQ(realm.name(), "Acme Two");
    EXPECT_EQ(realm.currentUser().email, "ada@acme.example");
    EXPECT_EQ(jsonFileOf(realmKey(), "config.json"), newConfig);
    EXPECT_EQ(jsonFileOf(realmKey(), "current_user.json"), newUser);
    EXPECT_EQ(realm.lastUpdate(), clock.localNow());
    EXPECT_EQ(database->keptVersionInfo().currentVersion.toString(), "3.0.0");

    // Within the hour: asked again in the same second, then not until 3600 s
    // have passed since the last answer.
    struct Step {
        qint64 advanceSeconds;
        bool asks;
    };
    const Step steps[] = {{0, true}, {600, false}, {2999, false}, {1, true}};
    int expected = asked();
    for (const Step& step : steps) {
        clock.advance(step.advanceSeconds * 1000);
        reconnect();
        if (step.asks) {
            ++expected;
            ASSERT_TRUE(answered(expected)) << step.advanceSeconds;
            ASSERT_TRUE(settled());
        } else {
            // The log keeps one of equal events of one millisecond: the
            // skip is seen as an event, not counted.
            HubDevices::drainEvents();
            ASSERT_TRUE(pumpUntil(
                [&] { return !eventsStartingWith("realm last updated with the hour, not updating").isEmpty(); }));
        }
        EXPECT_EQ(asked(), expected) << step.advanceSeconds;
    }
    const QList<EventLog::Event> traces = eventsStartingWith("realm last updated with the hour, not updating");
    ASSERT_FALSE(traces.isEmpty());
    EXPECT_EQ(traces.first().severity(), EventLog::Severity::Trace);
    EXPECT_EQ(traces.first().frames().size(), 1);

    // A stranger's connection asks nobody.
    const Packet::Lease lease = stranger.hub().lease(device.peer());
    ASSERT_TRUE(connectedTo(stranger));
    HubDevices::drainEvents();
    EXPECT_EQ(asked(), expected);
}

TEST_F(ClientRefresherTest, ARealmWhoseUserIsRemovedIsNeverAsked)
{
    writeRealm(realmKey(), configJson(realmKey()), userJson("Ada", true));
    open();
    realmSide.answerGetUser(configJson(realmKey(), "Other"), userJson("Bob"));
    startRefresher();
    ASSERT_TRUE(connectedTo(realmNode));
    clock.advance(7200 * 1000);
    reconnect();
    // At construction and at each connection event (the log keeps one of
    // equal events of one millisecond).
    HubDevices::drainEvents();
    ASSERT_TRUE(pumpUntil(
        [&] { return !eventsStartingWith("realm's user is marked as removed, not updating.").isEmpty(); }))
        << qPrintable(eventTexts());
    const EventLog::Event notice = eventsStartingWith("realm's user is marked as removed, not updating.").first();
    EXPECT_EQ(notice.severity(), EventLog::Severity::Notice);
    EXPECT_EQ(asked(), 0);
    EXPECT_EQ(realmOf(realmKey()).currentUser().name, "Ada");
}

// The persistent peers go from {A, B} to {B, C}: C joins both key sets, A
// leaves them unless another realm still names it, B stays.
class ClientRefresherPeersTest : public ClientRefresherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientRefresherPeersTest, PersistentPeersFollowTheConfigurationWhileAnyRealmNamesThem)
{
    const bool otherRealmNamesA = GetParam();
    const PeerKey a = RealmTesting::newPeer(), b = RealmTesting::newPeer(), c = RealmTesting::newPeer();
    writeRealm(realmKey(), withPeers(configJson(realmKey()), {a, b}));
    // Another realm, never connected, naming A (or another peer).
    const PeerKey other = RealmTesting::newPeer();
    writeRealm(other, withPeers(configJson(other, "Other"), {otherRealmNamesA ? a : RealmTesting::newPeer()}));
    open();
    for (const PeerKey& key : {a, b})
        ASSERT_TRUE(keySetsHold(key));
    ASSERT_FALSE(keySetsHold(c));

    realmSide.answerGetUser(withPeers(configJson(realmKey()), {b, c}), userJson());
    startRefresher();
    ASSERT_TRUE(answered(1));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(keySetsHold(b));
    EXPECT_TRUE(keySetsHold(c));
    EXPECT_EQ(keySetsHold(a), otherRealmNamesA);
    EXPECT_EQ(peerKeysOf(realmOf(realmKey()).persistentPeers()), (QList<PeerKey>{b, c}));
    // The realm servers stay wanted.
    EXPECT_TRUE(keySetsHold(realmKey()));
    EXPECT_TRUE(keySetsHold(other));

    // The same peers in another order change neither set.
    realmSide.answerGetUser(withPeers(configJson(realmKey()), {c, b}), userJson());
    clock.advance(3600 * 1000);
    const int before = updated.size();
    reconnect();
    ASSERT_TRUE(answered(before + 1));
    EXPECT_EQ(peerKeysOf(realmOf(realmKey()).persistentPeers()), (QList<PeerKey>{c, b}));
    EXPECT_TRUE(keySetsHold(b));
    EXPECT_TRUE(keySetsHold(c));
    EXPECT_EQ(keySetsHold(a), otherRealmNamesA);
}

INSTANTIATE_TEST_SUITE_P(AnotherRealm, ClientRefresherPeersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NamesTheDroppedPeer" : "NamesOthers");
                         });

// An answer that does not build a user and a configuration, or an error
// answer, is an Error event naming the realm; nothing changes.
TEST_F(ClientRefresherTest, AFailedRefreshIsAnErrorEventAndChangesNothing)
{
    const PeerKey a = RealmTesting::newPeer();
    writeRealm(realmKey(), withPeers(configJson(realmKey()), {a}));
    open();
    const QByteArray configBefore = fileOf(realmKey(), "config.json");
    const QByteArray userBefore = fileOf(realmKey(), "current_user.json");
    const QString first = "Error updating realm " + realmKey().encodeBase64();
    ASSERT_EQ(realmKey().encodeBase64().size(), 43);

    QJsonObject badKey = withPeers(configJson(realmKey()), {RealmTesting::newPeer()});
    badKey.insert("peer_key", "not a key");
    QJsonObject badPeer = configJson(realmKey());
    badPeer.insert("persistent_peers", QJsonArray{QJsonObject{{"peer_key", "short"}}});
    struct Case {
        const char* name;
        RealmTesting::RealmServerStandIn::Answer answer;
        QString cause;
    };
    const Case cases[] = {
        {"a bad peer_key", [badKey](const QJsonObject&) { return QJsonObject{{"config", badKey}, {"user", userJson("Zed")}}; },
         "Invalid size byte array for public key"},
        {"a bad persistent peer",
         [badPeer](const QJsonObject&) { return QJsonObject{{"config", badPeer}, {"user", userJson("Zed")}}; },
         "Invalid size byte array for public key"},
        {"no config", [](const QJsonObject&) { return QJsonObject{{"user", userJson("Zed")}}; },
         "Invalid size byte array for public key"},
        {"an error answer",
         [](const QJsonObject&) -> QJsonObject { throw RuntimeException("Realm is busy", {}, HERE); }, "Realm is busy"},
    };
    startRefresher();
    ASSERT_TRUE(connectedTo(realmNode));
    // The connection's own refresh gets the stand-in's default answer, {}.
    ASSERT_TRUE(pumpUntil([&] { return !eventsStartingWith(first).isEmpty(); }));
    HubDevices::drainEvents();
    ASSERT_TRUE(pumpUntil([&] { return eventsStartingWith(first).size() == asked(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        realmSide.answerWith("GetUser", c.answer);
        const int errors = eventsStartingWith(first).size();
        const int before = asked();
        // The event log keeps one of equal events (same millisecond, same
        // frames), and two causes here are alike: refreshes a millisecond
        // apart each leave their own.
        QThread::msleep(2);
        refresher->updateRealm(realmOf(realmKey()));
        ASSERT_TRUE(pumpUntil([&] { return eventsStartingWith(first).size() == errors + 1; }));
        EXPECT_EQ(asked(), before + 1);
        EventLog::Event error;
        for (const EventLog::Event& event : eventsStartingWith(first))
            if (event.frames().size() > 1 && event.frames().at(1).description() == c.cause)
                error = event;
        ASSERT_EQ(error.frames().size() > 1, true) << "no Error event with the cause";
        EXPECT_EQ(error.severity(), EventLog::Severity::Error);
        EXPECT_TRUE(error.frames().first().parameters().empty());
        EXPECT_EQ(fileOf(realmKey(), "config.json"), configBefore);
        EXPECT_EQ(fileOf(realmKey(), "current_user.json"), userBefore);
        EXPECT_TRUE(realmOf(realmKey()).lastUpdate().isNull());
        EXPECT_TRUE(keySetsHold(a));
    }
    EXPECT_TRUE(updated.isEmpty());
}

// A realm added by a registration gets its lease at once, so that the
// device dials it; the refresh itself waits for a connection event.
TEST_F(ClientRefresherTest, ARealmAddedLaterIsLeasedAtOnce)
{
    open();
    startRefresher();
    EXPECT_FALSE(device.hub().isConnectedTo(realmKey()));
    emit database->realmAdded(realmKey());
    ASSERT_TRUE(connectedTo(realmNode));
    HubDevices::drainEvents();
    // No realm of that key is in this database's table: nothing is asked.
    EXPECT_EQ(asked(), 0);
}

} // namespace

} // namespace ClientRefresherTestLocal
