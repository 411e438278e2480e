/*
 * Exercises a client that sends guest invitations to a realm, at once when the realm is connected
 * and otherwise from a queue. The queue is sent when the realm connects or when a wait on the
 * clock runs out, and each invitation reports its outcome through a future. The tests move the
 * clock by hand, pump events until the futures finish, and then compare what the realm side
 * recorded. They also cover refusals, destruction with an invitation still queued, and calls from
 * another thread.
 */
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Pylvan/Realm/Constants.h"

#include "Support/FakeRealmWorld.h"

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <future>
#include <memory>

namespace GuestInvitationClientTestLocal {

namespace {

using Realm::GuestInvitationClient;
using TestSupport::failureOf;

constexpr int wait = Realm::Constants::connectionWaitMs;

// The base class supplies the hub, the realm and its recorded requests, and the clock. Being a
// base, it is built before the client below and destroyed after it, so the client never outlives
// what it was given.
struct GuestInvitationClientTest : FakeRealmWorld {
    std::unique_ptr<GuestInvitationClient> start(RPC::Hub& on)
    {
        return std::make_unique<GuestInvitationClient>(on, realm, nullptr, clock);
    }
    QFuture<void> invite(GuestInvitationClient& client, const QString& name)
    {
        return client.inviteGuestUser(name, name.toLower() + "@example.org", "Guests Ltd", "visitor", invitation);
    }
    // The names of the invitations the realm received, in order.
    QStringList invited() const
    {
        QStringList names;
        // Requests come in the order the realm got them. One without a name, such as a
        // reinvitation, would show up as an empty string.
        for (const auto& request : realmSide.requestsOf("InviteGuestUser"))
            names.append(request.body.value("name").toString());
        return names;
    }

    UnencryptedInvitation invitation{AccessControlListMember(), QByteArray(64, 'k')};
    std::unique_ptr<GuestInvitationClient> client = start(hub);
};

TEST_F(GuestInvitationClientTest, AConnectedRealmGetsTheInvitationAtOnce)
{
    // The client holds its lease on the realm from construction, before any invitation is made.
    EXPECT_EQ(hub.leaseCount(realm), 1);
    connectRealm();
    const QFuture<void> done = invite(*client, "Ann");
    // Checked before any events are pumped: with a connected realm the invitation does not pass
    // through the queue.
    EXPECT_EQ(client->queued(), 0);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    ASSERT_EQ(realmSide.count("InviteGuestUser"), 1);
    EXPECT_EQ(realmSide.requests().first().body,
              QJsonObject({{"name", "Ann"},
                           {"email", "ann@example.org"},
                           {"company", "Guests Ltd"},
                           {"description", "visitor"},
                           {"invitation", invitation.toBase64Encoded()}}));
    // Destroying the client gives the lease back.
    client.reset();
    EXPECT_EQ(hub.leaseCount(realm), 0);
}

TEST_F(GuestInvitationClientTest, OfflineInvitationsLeaveTogetherFifteenSecondsAfterTheLatestInCallOrder)
{
    const QFuture<void> first = invite(*client, "Ann");
    // A second invitation restarts the wait. Ann is queued at 0 ms and Bob at 10000 ms, so both
    // are due at 10000 + wait, and at one millisecond less nothing may have left, though Ann's own
    // wait is long over.
    clock.advance(10000);
    const QFuture<void> second = invite(*client, "Bob");
    EXPECT_EQ(client->queued(), 2);
    clock.advance(wait - 1);
    settle();
    EXPECT_EQ(realmSide.count("InviteGuestUser"), 0);
    EXPECT_FALSE(first.isFinished());
    clock.advance(1);
    // The queue empties within the clock step itself; the answers still need events to be pumped.
    EXPECT_EQ(client->queued(), 0);
    ASSERT_TRUE(pumpUntil([&] { return first.isFinished() && second.isFinished(); }));
    EXPECT_EQ(invited(), QStringList({"Ann", "Bob"}));
    EXPECT_EQ(failureOf(first), QString());
    EXPECT_EQ(failureOf(second), QString());
}

TEST_F(GuestInvitationClientTest, TheRealmsConnectionSendsTheQueueAtOnceAndOthersDoNot)
{
    const QFuture<void> done = invite(*client, "Ann");
    clock.advance(3000);
    // A connection of some other peer must leave the queue alone, as the invitation is meant for
    // this realm.
    emit hub.connected(RealmTesting::newPeer(), QUrl());
    settle();
    EXPECT_EQ(client->queued(), 1);
    // Only 5000 ms have passed in total, less than the wait, so it is the connection that sends
    // the queue and not the timer.
    clock.advance(2000);
    connectRealm();
    EXPECT_EQ(client->queued(), 0);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    // The timer was stopped: nothing goes out twice.
    clock.advance(wait);
    settle();
    EXPECT_EQ(invited(), QStringList({"Ann"}));
}

TEST_F(GuestInvitationClientTest, ARealmThatNeverConnectsFailsTheInvitationWithNotConnected)
{
    FakeHub unreachable; // serves nothing: every call fails "Not connected"
    auto lonely = start(unreachable);
    const QFuture<void> done = invite(*lonely, "Ann");
    // When the wait is over the client tries the call even without a connection, and the failure
    // of that call becomes the failure of the future.
    clock.advance(wait);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), "Not connected");
    // A failed invitation is not put back into the queue.
    EXPECT_EQ(lonely->queued(), 0);
}

TEST_F(GuestInvitationClientTest, AReinvitationCarriesExactlyItsThreeKeys)
{
    connectRealm();
    const QFuture<void> done = client->reInviteGuestUser("ann@example.org", invitation);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    ASSERT_EQ(realmSide.count("InviteGuestUser"), 1);
    const QJsonObject body = realmSide.requests().first().body;
    // The same procedure serves both kinds of invitation; a reinvitation is marked by the flag and
    // leaves out name, company and description.
    EXPECT_EQ(body, QJsonObject({{"reinvite", true},
                                 {"email", "ann@example.org"},
                                 {"invitation", invitation.toBase64Encoded()}}));
    EXPECT_TRUE(body.value("reinvite").isBool());
}

TEST_F(GuestInvitationClientTest, ARefusalFailsTheFutureOnceAndDestructionFailsTheQueued)
{
    connectRealm();
    realmSide.answerWith("InviteGuestUser", [](const QJsonObject&) -> QJsonObject {
        throw RuntimeException("Guest already invited", {}, HERE);
    });
    const QFuture<void> refused = invite(*client, "Ann");
    ASSERT_TRUE(pumpUntil([&] { return refused.isFinished(); }));
    EXPECT_EQ(failureOf(refused), "Guest already invited");
    // A refusal is final: even after another full wait the realm has seen one request.
    clock.advance(wait);
    settle();
    EXPECT_EQ(realmSide.count("InviteGuestUser"), 1);

    // Taking the connection down makes the next invitation stay in the queue, so that the client
    // can be destroyed with it pending.
    hub.setConnected(realm, false);
    const QFuture<void> queued = invite(*client, "Bob");
    client.reset();
    // No events are pumped in between: the future must already be finished when the destructor
    // returns.
    ASSERT_TRUE(queued.isFinished());
    EXPECT_EQ(failureOf(queued), "The promise was destroyed before it finished.");
    // Time passes after the destruction to show that no timer is left to send Bob's invitation.
    clock.advance(wait);
    settle();
    EXPECT_EQ(realmSide.count("InviteGuestUser"), 1);
}

// An invitation from another thread is queued there and never waits for the
// client's thread, which here is busy waiting for that very call.
TEST_F(GuestInvitationClientTest, InvitationsFromOtherThreadsNeverWaitForTheClientsThread)
{
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "offline");
        hub.setConnected(realm, connected);
        auto call = std::async(std::launch::async, [&] { return invite(*client, "Cy"); });
        // This thread blocks here without processing events, so a call that needed it would run
        // into the 20 seconds.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const QFuture<void> done = call.get();
        if (!connected) {
            // The hand-over from the other thread has to be processed before the queue is looked
            // at.
            settle();
            EXPECT_EQ(client->queued(), 1);
            clock.advance(wait);
        }
        ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
        EXPECT_EQ(failureOf(done), QString());
    }
    // One invitation from each round, so neither was lost or sent twice.
    EXPECT_EQ(invited(), QStringList({"Cy", "Cy"}));
}

} // namespace

} // namespace GuestInvitationClientTestLocal
