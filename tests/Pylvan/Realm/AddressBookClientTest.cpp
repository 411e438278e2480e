/*
 * Runs an address book client against a fake hub and realm, with a clock that the tests advance by
 * hand. Starting a client takes a lease on the realm, and the request goes out at once if the
 * realm is connected, or when it connects within the wait. The tests script the realm's answer
 * first, start the client, then pump events until its future finishes. They count the requests the
 * realm saw and the leases the hub holds to show that nothing is sent twice or left behind.
 */
#include "Pylvan/Realm/AddressBookClient.h"
#include "Pylvan/Realm/Constants.h"

#include "Support/FakeRealmWorld.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <memory>

namespace AddressBookClientTestLocal {

namespace {

using Realm::AddressBookClient;
using TestSupport::failureOf;

struct AddressBookClientTest : FakeRealmWorld {
    // The client starts work on construction, so a test that needs a connection or a scripted
    // answer sets it up before this call. Dropping the returned pointer ends the client.
    std::unique_ptr<AddressBookClient> start()
    {
        return std::make_unique<AddressBookClient>(hub, realm, nullptr, clock);
    }
    QJsonObject book = Realm::AddressBook(List<Realm::AddressBook::Entry>{RealmTesting::entry("Ann", "a@x.org")})
                           .toJson(Realm::AddressBook::Format::V2);
};

TEST_F(AddressBookClientTest, AConnectedRealmIsAskedAtOnceAndItsAnswerIsTheResult)
{
    connectRealm();
    QJsonObject answer = book;
    // This key is no part of an address book, yet it must reach the result, so the client hands on
    // the object as the realm sent it.
    answer.insert("unlooked_at", "kept");
    realmSide.answerBook(answer);
    auto client = start();
    // The lease is there as soon as the client is built, before any answer has come.
    EXPECT_EQ(hub.leaseCount(realm), 1);
    ASSERT_TRUE(pumpUntil([&] { return client->future().isFinished(); }));
    ASSERT_EQ(failureOf(client->future()), QString());
    EXPECT_EQ(client->future().result(), answer);
    ASSERT_EQ(realmSide.count("GetAddressBookV2"), 1);
    EXPECT_EQ(realmSide.requests().first().body, QJsonObject({{"version", 2}}));
    // No timer was left running: nothing more happens.
    clock.advance(Realm::Constants::connectionWaitMs * 2);
    settle();
    EXPECT_EQ(realmSide.count("GetAddressBookV2"), 1);
    client.reset();
    EXPECT_EQ(hub.leaseCount(realm), 0);
}

TEST_F(AddressBookClientTest, TheRequestWaitsForTheConnectionForFifteenSeconds)
{
    // Connects after 10 s: the request goes out then.
    {
        auto client = start();
        clock.advance(10000);
        settle();
        EXPECT_EQ(realmSide.count("GetAddressBookV2"), 0);
        // Another peer's connection changes nothing.
        emit hub.connected(RealmTesting::newPeer(), QUrl());
        settle();
        EXPECT_EQ(realmSide.count("GetAddressBookV2"), 0);
        connectRealm();
        ASSERT_TRUE(pumpUntil([&] { return client->future().isFinished(); }));
        EXPECT_EQ(failureOf(client->future()), QString());
        EXPECT_EQ(realmSide.count("GetAddressBookV2"), 1);
        // A second connection while nothing waits is ignored.
        connectRealm();
        // The clock now stands 20 s after the start, past the 15 s wait, so a wait timer that
        // outlived the connection would have fired by now.
        clock.advance(10000);
        settle();
        EXPECT_EQ(realmSide.count("GetAddressBookV2"), 1);
    }
    // Never connects: fails after 15 s, and a later connection sends
    // nothing.
    hub.setConnected(realm, false);
    TestSupport::LogCapture log;
    auto client = start();
    // One millisecond short of the wait the future is still open; the next millisecond ends it,
    // with no event processing in between.
    clock.advance(Realm::Constants::connectionWaitMs - 1);
    settle();
    EXPECT_FALSE(client->future().isFinished());
    clock.advance(1);
    ASSERT_TRUE(client->future().isFinished());
    EXPECT_EQ(failureOf(client->future()), "Failed to connect to Realm");
    connectRealm();
    settle();
    // The one request counted here is the first client's. The second client timed out without
    // sending, and the late connection does not revive it.
    EXPECT_EQ(realmSide.count("GetAddressBookV2"), 1);
    // Running out of time is not logged at this level, unlike the failed calls in the next test.
    EXPECT_EQ(log.count(Severity::Verbose), 0);
}

TEST_F(AddressBookClientTest, FailedCallsFailTheFutureAndAreLoggedAtVerbose)
{
    connectRealm();
    struct Row {
        const char* what;
        std::function<QByteArray(const QJsonObject&)> answer;
        // An empty text means that a failure is needed but its wording is left to the JSON parser.
        QString failure;
    };
    const std::vector<Row> rows{
        {"an error answer",
         [](const QJsonObject&) -> QByteArray { throw RuntimeException("No address book for you", {}, HERE); },
         "No address book for you"},
        {"an array", [](const QJsonObject&) { return QByteArray("[]"); }, "Json document is not an object"},
        {"not JSON", [](const QJsonObject&) { return QByteArray("{\"a\":"); }, ""},
        {"over the size bound",
         [](const QJsonObject&) {
             // The run of x alone fills the bound, and the 14 bytes of JSON around it take the
             // answer over. It is valid JSON, so only its size can be the reason for the refusal.
             QByteArray big = "{\"entries\":\"";
             big.append(QByteArray(int(Realm::Constants::maxAddressBookBytes), 'x'));
             return big + "\"}";
         },
         "Address book answer is too large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        realmSide.answerBookWith(row.answer);
        TestSupport::LogCapture log;
        auto client = start();
        ASSERT_TRUE(pumpUntil([&] { return client->future().isFinished(); }));
        const QString failure = failureOf(client->future());
        EXPECT_FALSE(failure.isEmpty());
        if (!row.failure.isEmpty()) {
            EXPECT_EQ(failure, row.failure);
        }
        EXPECT_TRUE(log.contains(Severity::Verbose, "Failed to get addressbook."));
    }
}

TEST_F(AddressBookClientTest, DeletingTheClientDuringTheCallFailsTheFutureAndDropsTheLateAnswer)
{
    connectRealm();
    // The realm counts the request but keeps its answer back until release(), which leaves time to
    // delete the client in the middle of the call.
    realmSide.hold();
    auto client = start();
    ASSERT_TRUE(pumpUntil([&] { return realmSide.count("GetAddressBookV2") == 1; }));
    // A copy of the future is needed, as the client that gives it is gone after the reset. Copies
    // of a QFuture share one state, so this one still sees the end.
    const QFuture<QJsonObject> future = client->future();
    client.reset();
    // The future ends with the deletion itself, before the realm answers, so whoever waits on it
    // is not left waiting.
    ASSERT_TRUE(future.isFinished());
    EXPECT_EQ(failureOf(future), "The promise was destroyed before it finished.");
    realmSide.release();
    settle();
    EXPECT_EQ(hub.pending(), 0);
}

} // namespace

} // namespace AddressBookClientTestLocal
