/*
 * Tests the router's bookkeeping of routes, with one fake hub standing in for both ends. The
 * handlers registered on the map note each offer, delivery and disconnect, and keep polls open as
 * promises until the test answers or drops them. A route starts with a mediation, moves packets
 * once its requester starts the polls, and is forgotten when both directions have ended. The tests
 * read the router's counts beside these records to see each step.
 */
#include "Support/FakeConnection.h"
#include "Support/FakeHub.h"
#include "Support/RelayNode.h"

#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/Limits.h"
#include "Wemba/Networking/Relay/RawHandler.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/Relay/Server.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <vector>

namespace RelayRouterTestLocal {

using namespace Relay;
using RelayNodes::spinFor;

namespace {

// The router on a hub that plays both ends itself: the ends' answers are
// chosen by the test, and every request the router sends is counted.
struct RouterOnFakeHub : ::testing::Test {
    // The hub is given the map and the server the hub, so the members must stay declared in that
    // order.
    RouterOnFakeHub() : map(pool), hub(&map), server(hub)
    {
        map.addSync<Routed::OpenConnection>([this](RPC::Connection&, const ConnectionRequest& request) {
            offers.push_back(request);
            return ConnectionResponse(accept ? ConnectionSuccess::Transmitted : ConnectionSuccess::Rejected,
                                      accept ? QByteArray("response") : QByteArray());
        });
        // A raw handler may answer later, unlike the synchronous ones. Each poll leaves a promise
        // behind and stays open, as it would at an end with nothing to send.
        map.insert(Routed::PollForMessage::identifier(),
                   std::make_unique<RawHandler<Routed::PollForMessage>>([this](RPC::Connection&, const QByteArray&) {
                       polls.emplace_back();
                       return polls.back().future();
                   }));
        map.addSync<Routed::DeliverMessage>([this](RPC::Connection&, const DeliverRequest& request) {
            delivered.push_back(request.payload());
            return DeliverResponse(DeliverResult::Success);
        });
        map.addSync<Routed::Disconnected>([this](RPC::Connection&, const DisconnectedRequest& request) {
            disconnects.push_back(request.identifier());
            return DisconnectedResponse();
        });
    }
    ~RouterOnFakeHub() override
    {
        // Dropping the promises ends the open polls. The hub is then run until nothing is pending,
        // while the members the handlers write to still exist.
        polls.clear();
        spinFor([&] { return hub.pending() == 0; });
    }

    // Calls the server directly instead of through the hub. The caller's connection lives on this
    // stack frame, so the function waits for the answer before it returns.
    MediationResponse mediate(const PeerKey& from, const QByteArray& destination)
    {
        FakeConnection caller(from);
        QFuture<QByteArray> future =
            server.openConnection(caller, RPC::Payload<MediationRequest>::encode(MediationRequest(destination, "hi")));
        EXPECT_TRUE(spinFor([&] { return future.isFinished(); }));
        return RPC::Payload<MediationResponse>::decode(future.result());
    }
    DeliverResult startPolling(const PeerKey& from, const QByteArray& identifier)
    {
        return server.startPolling(from, StartPollingRequest(identifier)).status();
    }
    void answerPoll(DeliverResult result, const QByteArray& payload)
    {
        ::Promise<QByteArray> poll = polls.front();
        // Removed before it is answered, because the answer can make the router poll again, which
        // appends to this same vector. At least one poll must be open.
        polls.erase(polls.begin());
        poll.setResult(RPC::Payload<PollResponse>::encode(PollResponse(result, payload)));
    }

    QThreadPool pool;
    RPC::Protocol::Map map;
    FakeHub hub;
    Server server;
    bool accept = true;
    std::vector<ConnectionRequest> offers;
    std::vector<::Promise<QByteArray>> polls;
    std::vector<QByteArray> delivered;
    std::vector<QByteArray> disconnects;
    PeerKey a = PrivateKey::random().publicKey();
    PeerKey b = PrivateKey::random().publicKey();
};

} // namespace

TEST_F(RouterOnFakeHub, mediationForwardsTheCallersKeyAndAnswersWithTheDestinationsStatus)
{
    // A destination that is no key fails at once; nothing is forwarded.
    const MediationResponse bad = mediate(a, b.encode().left(31));
    EXPECT_EQ(bad.status(), ConnectionSuccess::Failed);
    EXPECT_EQ(bad.identifier().size(), 16);
    EXPECT_TRUE(bad.payload().isEmpty());
    EXPECT_TRUE(offers.empty());
    EXPECT_EQ(server.routes(), 0);

    const MediationResponse accepted = mediate(a, b.encode());
    EXPECT_EQ(accepted.status(), ConnectionSuccess::Transmitted);
    EXPECT_EQ(accepted.payload(), "response");
    ASSERT_EQ(offers.size(), 1u);
    // The source is the key of the connection the request came over; the request itself names only
    // the destination.
    EXPECT_EQ(offers[0].source(), a.encode());
    EXPECT_EQ(offers[0].identifier(), accepted.identifier());
    EXPECT_EQ(offers[0].payload(), "hi");

    accept = false;
    const MediationResponse refused = mediate(a, b.encode());
    EXPECT_EQ(refused.status(), ConnectionSuccess::Rejected);
    EXPECT_NE(refused.identifier(), accepted.identifier());
    // The refused mediation holds a route as well, beside the accepted one.
    EXPECT_EQ(server.routes(), 2);

    // A request that does not decode fails the call.
    FakeConnection caller(a);
    // A record that refers to one never read.
    EXPECT_THROW(server.openConnection(caller, QByteArray("\x07", 1)), Exception);
    EXPECT_EQ(offers.size(), 2u);
}

TEST_F(RouterOnFakeHub, pollsStartOnlyForTheRequesterOnceAndMovePacketsOneAtATime)
{
    const QByteArray id = mediate(a, b.encode()).identifier();
    EXPECT_EQ(startPolling(a, QByteArray(16, '\x55')), DeliverResult::Failed);
    // B is the destination of this route, and only the side that asked for the mediation may start
    // it.
    EXPECT_EQ(startPolling(b, id), DeliverResult::Failed);
    EXPECT_EQ(startPolling(a, id), DeliverResult::Success);
    EXPECT_EQ(startPolling(a, id), DeliverResult::Failed);
    // One route means two polls, one for each end.
    ASSERT_TRUE(spinFor([&] { return polls.size() == 2; }));
    EXPECT_EQ(server.pollingRoutes(), 1);

    // One packet: delivered unchanged, and only then is its sender polled again.
    answerPoll(DeliverResult::Success, "sealed");
    // Answering took one of the two polls away, so a count of two shows that a new one has
    // arrived.
    ASSERT_TRUE(spinFor([&] { return polls.size() == 2 && delivered.size() == 1; }));
    EXPECT_EQ(delivered[0], "sealed");

    // A poll answered Failed ends its direction and tells both ends; the
    // route goes once the other direction has ended too.
    answerPoll(DeliverResult::Failed, QByteArray());
    ASSERT_TRUE(spinFor([&] { return disconnects.size() == 2; }));
    EXPECT_EQ(server.routes(), 1);
    // One poll is left by now. Dropping its promise ends the second direction, which adds one more
    // notice to the two already sent.
    polls.clear();
    ASSERT_TRUE(spinFor([&] { return disconnects.size() == 3; }));
    EXPECT_EQ(server.routes(), 0);
    EXPECT_EQ(startPolling(a, id), DeliverResult::Failed);
}

TEST_F(RouterOnFakeHub, oneRequesterHoldsABoundedNumberOfRoutes)
{
    std::vector<QByteArray> ids;
    for (int i = 0; i < Limits::maximumRoutesPerRequester; ++i)
        ids.push_back(mediate(a, b.encode()).identifier());
    // Not one of these has been started, so each can still be pushed out.
    EXPECT_EQ(server.routes(), Limits::maximumRoutesPerRequester);
    // A new mediation pushes out the oldest route whose polls never started.
    const QByteArray newest = mediate(a, b.encode()).identifier();
    EXPECT_EQ(server.routes(), Limits::maximumRoutesPerRequester);
    EXPECT_EQ(startPolling(a, ids[0]), DeliverResult::Failed);
    // The newest identifier takes the place of the one pushed out, so the list again names exactly
    // the routes that exist.
    ids[0] = newest;
    for (const QByteArray& id : ids)
        EXPECT_EQ(startPolling(a, id), DeliverResult::Success);
    // With every route running, the requester gets no more; others still do.
    const size_t offered = offers.size();
    // The refusal comes from the router itself: the count of offers shows that the destination was
    // not asked.
    EXPECT_EQ(mediate(a, b.encode()).status(), ConnectionSuccess::Failed);
    EXPECT_EQ(offers.size(), offered);
    // The limit is counted for each requester, so B can still open a route while A is at its
    // bound.
    EXPECT_EQ(mediate(b, a.encode()).status(), ConnectionSuccess::Transmitted);
}

} // namespace RelayRouterTestLocal
