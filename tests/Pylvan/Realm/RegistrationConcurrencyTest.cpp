// Registration clients made and destroyed on the main thread while their
// answers arrive on other threads, and two registrations with different
// codes running at once between real hubs.
#include "Pylvan/Realm/PersistentPeerRegistrationClient.h"
#include "Pylvan/Realm/RegistrationClient.h"

#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Pylvan/Realm/Support/RegistrationTesting.h"
#include "Support/FakeHub.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <gtest/gtest.h>

#include <QtConcurrent/QtConcurrentRun>

#include <QSet>

#include <atomic>
#include <memory>

namespace RegistrationConcurrencyTestLocal {

using Realm::PersistentPeerRegistrationClient;
using Realm::RegistrationClient;
using RegistrationTesting::Node;
using RegistrationTesting::RealmStandIn;
using TestSupport::failureOf;

namespace {

// A hub whose calls are answered on the threads of a pool, after a short
// spin of varying length: {"echo": request}, or every fifth call the error
// "busy".
class ThreadedAnswerHub : public FakeHub {
public:
    // The pool is kept by reference, so it has to outlive the hub; the test declares it first for
    // that reason.
    explicit ThreadedAnswerHub(QThreadPool& pool) : _pool(pool) {}

    void sendTo(const PeerKey&, const QByteArray&, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        // Counting starts at 1 and is atomic, so each send gets its own number whichever thread it
        // comes from.
        const int call = ++_calls;
        // A lambda capturing a unique_ptr could only be moved; shared ownership keeps it copyable
        // and keeps the promise alive until the pool thread has answered.
        std::shared_ptr<RPC::PromiseBase> shared(std::move(promise));
        const QJsonObject request = RPC::Payload<QJsonObject>::decode(payload);
        // Through a future of the pool, so that the hand-over to the pool
        // thread is one ThreadSanitizer sees (a bare runnable's is not).
        QtConcurrent::run(&_pool, [shared, call, request] {
            // Varying the spin lets answers overtake one another: call 2 counts to 15838, call 3
            // only to 3757 (23757 % 20000). The volatile counter keeps the compiler from dropping
            // the empty loop.
            for (volatile int i = 0; i < (call * 7919) % 20000; i = i + 1) {
            }
            if (call % 5 == 0)
                shared->fail(RuntimeException("busy", {}, HERE));
            else
                shared->succeed(RPC::Payload<QJsonObject>::encode(QJsonObject{{"echo", request}}));
        });
    }

private:
    QThreadPool& _pool;
    std::atomic<int> _calls{0};
};

TEST(RegistrationConcurrency, ClientsComeAndGoWhileAnswersArriveOnOtherThreads)
{
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    ManualRealmClock clock;
    ThreadedAnswerHub hub(pool);
    CertificateDatabase certificates;
    TimedNetworkAccessManager network(nullptr, std::chrono::seconds(2));
    const PeerKey realm = PrivateKey::random().publicKey();
    hub.setConnected(realm, true);
    hub.setFilter(realm, RPC::Protocol::Filter(RegistrationClient::realmServiceIdentifiers(), 0.001));

    QList<QFuture<RegistrationClient::Response>> users;
    QList<QFuture<PersistentPeerRegistrationClient::Response>> peers;
    for (int i = 0; i < 300; ++i) {
        // The realm key is passed in here, while the second test leaves it empty and gets it
        // through the API lookup. Each code contains i, so each user's request has a digest of its
        // own.
        auto user = std::make_unique<RegistrationClient>(hub, certificates, network, QStringLiteral("code %1").arg(i),
                                                         false, QStringLiteral("http://127.0.0.1:9"), realm,
                                                         std::nullopt, std::nullopt, nullptr, clock);
        auto peer = std::make_unique<PersistentPeerRegistrationClient>(hub, realm, nullptr, clock);
        // Futures are taken while the clients exist, because they are all that is left to inspect
        // once the clients are gone.
        users << user->future();
        peers << peer->future();
        // Zero to three rounds of events (i = 4 gives none, i = 7 three) let clients die at
        // different stages of their registration.
        for (int round = 0; round < i % 4; ++round)
            QCoreApplication::processEvents();
        // Odd rounds destroy the peer client first, even ones the user client; the second reset of
        // an empty pointer does nothing.
        if (i % 2)
            peer.reset();
        user.reset();
        peer.reset();
    }
    // The order matters: once the pool is idle no further answer can be produced, so draining
    // afterwards also handles whatever the last ones posted to this thread.
    pool.waitForDone();
    HubDevices::drainEvents();

    // A client destroyed before its answer leaves the first message, and every fifth call leaves
    // the second. Which client gets which depends on timing, so either is accepted.
    const QSet<QString> failures{"The promise was destroyed before it finished.", "busy"};
    for (int i = 0; i < users.size(); ++i) {
        // Checked before any result is read, since result() on an unfinished future would block.
        ASSERT_TRUE(users[i].isFinished());
        ASSERT_TRUE(peers[i].isFinished());
        const QString userFailure = failureOf(users[i]);
        if (userFailure.isEmpty()) {
            EXPECT_EQ(users[i].result().realmKey, realm);
            // The echo must hold the digest of this client's own code, so an answer delivered to
            // the wrong client would show up here.
            EXPECT_EQ(users[i].result().json,
                      (QJsonObject{{"echo", QJsonObject{{"secret",
                                                         RegistrationClient::hashSecret(QStringLiteral("code %1").arg(i))}}}}));
        } else {
            EXPECT_TRUE(failures.contains(userFailure)) << userFailure.toStdString();
        }
        const QString peerFailure = failureOf(peers[i]);
        // A peer registration sends an empty object, so that is what its echo contains.
        if (peerFailure.isEmpty())
            EXPECT_EQ(peers[i].result().json, (QJsonObject{{"echo", QJsonObject()}}));
        else
            EXPECT_TRUE(failures.contains(peerFailure)) << peerFailure.toStdString();
    }
}

TEST(RegistrationConcurrency, TwoCodesRegisterAtOnce)
{
    QThreadPool pool;
    Node device{pool, {}};
    Node realm{pool, RegistrationTesting::realmProcedures()};
    realm.meet(device);
    RealmStandIn realmSide{realm.device.map};
    RegistrationTesting::ApiStandIn api;
    // Both codes get the same lookup answer and so lead to the same realm.
    api.answer(200, RegistrationTesting::lookupBody(realm.certificate()));
    TimedNetworkAccessManager network(nullptr, std::chrono::seconds(30));
    ManualRealmClock clock;

    // Both clients are constructed before this thread pumps events, so the two registrations
    // overlap.
    RegistrationClient first(device.hub(), device.hub().certificates(), network, "first code", false, api.url(),
                             std::nullopt, std::nullopt, std::nullopt, nullptr, clock);
    RegistrationClient second(device.hub(), device.hub().certificates(), network, "second code", false, api.url(),
                              std::nullopt, std::nullopt, std::nullopt, nullptr, clock);
    ASSERT_TRUE(pumpUntil([&] { return first.future().isFinished() && second.future().isFinished(); }));
    ASSERT_EQ(failureOf(first.future()), QString());
    ASSERT_EQ(failureOf(second.future()), QString());
    EXPECT_EQ(first.future().result().realmKey, realm.peer());
    EXPECT_EQ(second.future().result().realmKey, realm.peer());

    // Sets are compared because the order in which the two requests arrive is not fixed.
    QSet<QString> looked;
    for (const RegistrationTesting::ApiStandIn::Seen& seen : api.seen())
        looked << seen.query.queryItemValue("hashed_secret");
    QSet<QString> registered;
    for (const RealmStandIn::Call& call : realmSide.calls())
        registered << call.request.value("secret").toString();
    // Both the lookup and the registration are expected to carry the code's digest, not the code
    // itself.
    const QSet<QString> digests{RegistrationClient::hashSecret("first code"), RegistrationClient::hashSecret("second code")};
    EXPECT_EQ(looked, digests);
    EXPECT_EQ(registered, digests);
    // A set hides repeats, so the count is what shows that each code was registered exactly once.
    EXPECT_EQ(realmSide.count(), 2);
    pool.waitForDone();
}

} // namespace

} // namespace RegistrationConcurrencyTestLocal
