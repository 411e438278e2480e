// Two realms push changes to the device's realm client service, handled on
// the device's RPC pool, while the refresher applies their "GetUser" answers
// on the main thread, over and over. Every change is made whole on the
// realms' thread: each realm's files match it, and every peer a realm names
// stays in the key sets. Under ThreadSanitizer it checks the hand-over.
#include "Pylvan/Realm/Support/RealmClientWorld.h"

namespace RealmClientConcurrencyTestLocal {

namespace {

using RealmClientWorld::withPeers;
using RealmServer = RealmTesting::RealmServerStandIn;
using RealmTesting::configJson;
using RealmTesting::userJson;

class RealmClientConcurrencyTest : public RealmClientWorld::Fixture {
protected:
    Node secondNode{pool, FileLockTesting::realmProcedures()};
    RealmServer secondSide{secondNode.device.map};
};

TEST_F(RealmClientConcurrencyTest, PushesOnThePoolRaceTheRefreshersAnswersForTwoRealms)
{
    for (Node* node : {&device, &secondNode}) {
        node->meet(node == &device ? secondNode : device);
    }
    struct Side {
        Node& node;
        RealmServer& server;
        PeerKey answeredPeer;
    };
    Side sides[] = {{realmNode, realmSide, RealmTesting::newPeer()}, {secondNode, secondSide, RealmTesting::newPeer()}};
    for (Side& side : sides) {
        writeRealm(side.node.peer(), withPeers(configJson(side.node.peer()), {side.answeredPeer}));
        side.server.answerGetUser(withPeers(configJson(side.node.peer(), "Answered"), {side.answeredPeer}),
                                  userJson("Answered"));
    }
    open();
    startRefresher();
    for (Side& side : sides)
        ASSERT_TRUE(pumpUntil([&] { return side.node.hub().isConnectedTo(device.peer()); }));

    constexpr int rounds = 40;
    QList<QFuture<void>> pushes;
    int refreshes = 0;
    for (int round = 0; round < rounds; ++round) {
        for (Side& side : sides) {
            const PeerKey added = RealmTesting::newPeer();
            pushes << RealmServer::pushUser(side.node.hub(), device.peer(),
                                            {{"name", QStringLiteral("pushed %1").arg(round)}});
            pushes << RealmServer::pushConfig(
                side.node.hub(), device.peer(),
                {{"addedPersistentPeer", Realm::PersistentPeer(added, "", "").toJson()}});
            pushes << RealmServer::pushConfig(side.node.hub(), device.peer(),
                                              {{"name", QStringLiteral("pushed %1").arg(round)}});
        }
        // A refresh of both realms races the pushes: an hour later, each
        // realm's connection asks again.
        clock.advance(3600 * 1000);
        for (Side& side : sides)
            refresher->updateRealm(realmOf(side.node.peer()));
        refreshes += 2;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(pumpUntil([&] {
        for (const QFuture<void>& push : pushes)
            if (!push.isFinished())
                return false;
        return updated.size() >= refreshes;
    }));
    for (const QFuture<void>& push : pushes)
        EXPECT_EQ(TestSupport::failureOf(push), QString());

    for (Side& side : sides) {
        Realm::Realm& realm = realmOf(side.node.peer());
        EXPECT_EQ(jsonFileOf(side.node.peer(), "config.json"), realm.config().toJson());
        EXPECT_EQ(jsonFileOf(side.node.peer(), "current_user.json"), realm.currentUser().toJson());
        for (const Realm::PersistentPeer& peer : realm.persistentPeers())
            EXPECT_TRUE(keySetsHold(peer.peerKey));
        EXPECT_TRUE(keySetsHold(side.answeredPeer));
    }
    EXPECT_GE(updated.size(), refreshes);
}

} // namespace

} // namespace RealmClientConcurrencyTestLocal
