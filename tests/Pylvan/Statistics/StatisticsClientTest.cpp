// The statistics client's polling with an injected clock and random source,
// over a hub the test scripts: which peers are asked, when again, and what is
// saved of the answers.
#include "Pylvan/Statistics/StatisticsClient.h"

#include "Pylvan/Statistics/StatisticsService.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace StatisticsClientTestLocal {

using TestSupport::thrownMessage;

namespace {

// A hub whose connected peers and served procedures the test sets, and which
// keeps every call for the test to answer.
class ScriptedHub : public RPC::Hub {
public:
    // One recorded sendTo. The entry owns the promise, so the call stays unanswered while it is
    // kept; answer() resolves it, and resetting it alone is how a case drops a call.
    struct Call {
        PeerKey peer;
        QByteArray procedureId;
        QByteArray payload;
        std::unique_ptr<RPC::PromiseBase> promise;
    };

    ScriptedHub() : _scoreboard(std::make_shared<Packet::Lease::Scoreboard>(*this)) {}

    // A connected peer, offering the statistics service unless told otherwise.
    PeerKey addPeer(bool offersStatistics = true)
    {
        // Only the public half is kept. Answers come through the promise, so the peer never has to
        // sign anything here.
        const PeerKey peer = PrivateKey::random().publicKey();
        // Connected and offering are separate sets, because a peer may be connected without
        // serving statistics and must then not be asked.
        connected.insert(peer);
        if (offersStatistics)
            offering.insert(peer);
        return peer;
    }

    // Stubs such as this one give fixed empty answers; what a case controls goes through
    // connected, offering and calls.
    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool) const override { return connected; }
    Packet::State connectionStateFor(const PeerKey& peer) const override
    {
        return connected.contains(peer) ? Packet::State::Connected : Packet::State::Disconnected;
    }
    QUrl connectedAddress(const PeerKey&) const override { return QUrl(); }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peerKey; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>) override {}
    void addConnected(Packet::Connecting&) override {}
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }
    RPC::Connection* lookupConnection(const PeerKey&) override { return nullptr; }
    // Nothing is sent. Ownership of the promise moves into the list, and no answer comes until the
    // case gives one.
    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        calls.push_back({peer, procedureId, payload, std::move(promise)});
    }
    // Compares the service name and the whole set of procedure identifiers, so an offering peer
    // still counts as not implementing any other service.
    bool peerImplements(const PeerKey& peer, const QString& service, const RPC::ProcedureIds& ids) const override
    {
        return offering.contains(peer) && service == StatisticsService::name() &&
               ids == StatisticsService::identifiers();
    }
    // Answers from offering alone, which is enough while the cases script a single service.
    Set<PeerKey> peersImplementing(const QString&, const RPC::ProcedureIds&) const override { return offering; }

    // Answers the call and lets the client see the answer.
    static void answer(Call& call, const QString& stats)
    {
        StatResponse response;
        response.stats(stats);
        // The response goes through the real payload encoding, so the client has to decode it as
        // it would an answer from the network.
        call.promise->succeed(RPC::Payload<StatResponse>::encode(response));
        // The entry stays in calls with its peer and payload for later checks, but its promise is
        // null from here on, so it can't be answered a second time.
        call.promise.reset();
        deliver();
    }

    // Runs queued work to its end. processEvents leaves deferred deletions alone when called
    // outside an event loop, so these are sent explicitly. Several rounds are made because a
    // handler or a deletion may queue something further.
    static void deliver()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    Set<PeerKey> connected;
    Set<PeerKey> offering;
    // push_back may move the entries, so a reference to a Call is good only until the next
    // request. The cases therefore take back() anew after each tick.
    std::vector<Call> calls;

private:
    // Must stay above _peerKey, which is computed from it during initialization.
    PrivateKey _key = PrivateKey::random();
    PeerKey _peerKey = _key.publicKey();
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard;
};

// The client over the scripted hub, with a clock the test sets and a random
// source that records its bounds and draws from a fixed sequence; files go
// to a temporary working directory.
class StatisticsClientTest : public ::testing::Test {
protected:
    // Answers are saved under the relative path "statistics", so the working directory of the
    // whole process is moved into the temporary one. The old path is kept for the destructor.
    StatisticsClientTest()
    {
        EXPECT_TRUE(_directory.isValid());
        _before = QDir::currentPath();
        QDir::setCurrent(_directory.path());
    }
    ~StatisticsClientTest() override
    {
        // The client goes first because it was built on the hub. Then the unanswered promises are
        // dropped, and deliver() runs what that queued while the hub still exists. The working
        // directory is changed back before the temporary one is removed with the members.
        client.reset();
        hub.calls.clear();
        ScriptedHub::deliver();
        QDir::setCurrent(_before);
    }

    StatRequest requestOf(const ScriptedHub::Call& call) const
    {
        return RPC::Payload<StatRequest>::decode(call.payload);
    }

    // A missing folder gives an empty list. The names are millisecond times with equally many
    // digits, so sorting by name also sorts by time.
    QStringList savedFiles(const PeerKey& peer) const
    {
        return QDir(QStringLiteral("statistics/") + peer.encodeBase64()).entryList(QDir::Files, QDir::Name);
    }

    QTemporaryDir _directory;
    QString _before;
    ScriptedHub hub;
    PrivateKey statisticsKey = PrivateKey::random();
    // A fixed start in UTC. The client reads the clock through a lambda, so assigning a new value
    // takes effect at its next look.
    QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
    std::vector<quint32> bounds;
    quint32 draws = 0;
    // Declared last because its initializer uses hub and statisticsKey and its lambdas use now,
    // bounds and draws, which must all exist before it.
    std::unique_ptr<StatisticsClient> client = std::make_unique<StatisticsClient>(
        hub, statisticsKey, nullptr, [this] { return now; },
        [this](quint32 bound) {
            bounds.push_back(bound);
            // The sequence repeats exactly in each run: the first draw is 0, the second with bound
            // 19 gives 7919 % 19 = 15. The bound must not be 0.
            return (draws++ * 7919u) % bound;
        });
};

} // namespace

TEST_F(StatisticsClientTest, TickAsksEightDistinctPeersDrawnAtRandom)
{
    for (int i = 0; i < 20; ++i)
        hub.addPeer();
    const PeerKey notServing = hub.addPeer(false);
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 8u);
    // Each pick leaves the pool before the next draw, so the bounds fall from 20 to 13 and no peer
    // is drawn twice. The 21st peer is left out before drawing, or the first bound would be 21.
    EXPECT_EQ(bounds, (std::vector<quint32>{20, 19, 18, 17, 16, 15, 14, 13}));
    Set<PeerKey> asked;
    for (const ScriptedHub::Call& call : hub.calls) {
        asked.insert(call.peer);
        EXPECT_EQ(call.procedureId, StatisticsService::GetStatistics::identifierBytes());
        // Signed by the statistics key over this device's key, then the peer's.
        const StatRequest request = requestOf(call);
        EXPECT_EQ(request.statSpecifics(), QString());
        EXPECT_EQ(request.tesmarSignature().publicKey(), statisticsKey.publicKey().encode());
        // The peer's key is part of the signed bytes, so each request needs a signature of its
        // own, and one made for a peer does not verify for another.
        EXPECT_TRUE(request.tesmarSignature().verify(hub.peerKey().encode() + call.peer.encode()));
    }
    EXPECT_EQ(asked.size(), 8);
    EXPECT_FALSE(asked.contains(notServing));
    EXPECT_EQ(client->pending(), 8);

    // Unanswered peers stay eligible: the next tick may ask them again.
    client->onTimer();
    EXPECT_EQ(hub.calls.size(), 16u);
}

TEST_F(StatisticsClientTest, PeerIsAskedAgainOnlySixHoursAfterItsAnswer)
{
    const PeerKey peer = hub.addPeer();
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 1u);
    ScriptedHub::answer(hub.calls.back(), QStringLiteral("a 1\n"));
    // The clock has not moved since the answer, so this is the moment the waiting time counts
    // from.
    const QDateTime answered = now;

    struct Step {
        qint64 secondsAfter;
        bool asked;
    };
    // Six hours are 21600 s, and the last two steps lie one second to each side. All steps count
    // from the answer, not from the step before.
    for (const Step& step : {Step{1, false}, Step{21599, false}, Step{21601, true}}) {
        now = answered.addSecs(step.secondsAfter);
        const size_t before = hub.calls.size();
        client->onTimer();
        EXPECT_EQ(hub.calls.size() - before, step.asked ? 1u : 0u) << step.secondsAfter;
        // Asked directly, the peer is refused the same way.
        client->retrieveStatistics(peer);
        // Still counted from before the tick: a due peer gives one call from onTimer and a second
        // from the direct request, as an unanswered call does not block another. A peer that is
        // not due adds none either way.
        EXPECT_EQ(hub.calls.size() - before, step.asked ? 2u : 0u) << step.secondsAfter;
    }
}

TEST_F(StatisticsClientTest, EmptyAnswerIsLoggedAndCountsAsAnAnswer)
{
    const PeerKey peer = hub.addPeer();
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 1u);
    TestSupport::LogCapture capture;
    ScriptedHub::answer(hub.calls.back(), QString());
    EXPECT_TRUE(capture.contains(Severity::Error, "Remote replied with empty stat response."));
    // The message text does not name the peer, so the event itself is looked up and its "remote"
    // variable compared.
    const QList<LogEvent> events = capture.events();
    const auto found = std::find_if(events.begin(), events.end(), [](const LogEvent& event) {
        return event.messageTemplate == "Remote replied with empty stat response.";
    });
    ASSERT_TRUE(found != events.end());
    EXPECT_EQ(found->variables.value("remote").value<PeerKey>(), peer);
    // An empty answer leaves no file, and not even the folder is created.
    EXPECT_FALSE(QDir(QStringLiteral("statistics")).exists());
    EXPECT_EQ(client->pending(), 0);

    const QDateTime answered = now;
    // The empty answer starts the same waiting time as a full one: no call after 21599 s, the
    // second one after 21601 s.
    now = answered.addSecs(6 * 3600 - 1);
    client->onTimer();
    EXPECT_EQ(hub.calls.size(), 1u);
    now = answered.addSecs(6 * 3600 + 1);
    client->onTimer();
    EXPECT_EQ(hub.calls.size(), 2u);
    EXPECT_EQ(hub.calls.back().peer, peer);
}

TEST_F(StatisticsClientTest, EachAnswerIsSavedInAFileOfItsOwn)
{
    const PeerKey peer = hub.addPeer();
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 1u);
    const QDateTime first = now;
    // The ü and ß take two bytes each in UTF-8, so the comparison with toUtf8() below would show a
    // save in another encoding.
    ScriptedHub::answer(hub.calls.back(), QStringLiteral("general.text grüße\nnetwork.bytes 5\n"));

    // The first time falls on a whole second, this one 250 ms past it, so a file name rounded to
    // seconds would not match.
    now = first.addSecs(21601).addMSecs(250);
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 2u);
    ScriptedHub::answer(hub.calls.back(), QStringLiteral("network.bytes 6\n"));

    const QString directory = QStringLiteral("statistics/") + peer.encodeBase64();
    // 43 characters are 32 bytes in base64 without padding: 256 bits in groups of six need 43.
    EXPECT_EQ(peer.encodeBase64().size(), 43);
    const QStringList expected{QString::number(first.toMSecsSinceEpoch()), QString::number(now.toMSecsSinceEpoch())};
    EXPECT_EQ(savedFiles(peer), expected);
    QFile firstFile(directory + "/" + expected[0]);
    ASSERT_TRUE(firstFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(firstFile.readAll(), QStringLiteral("general.text grüße\nnetwork.bytes 5\n").toUtf8());
    QFile secondFile(directory + "/" + expected[1]);
    ASSERT_TRUE(secondFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(secondFile.readAll(), QByteArray("network.bytes 6\n"));
}

TEST_F(StatisticsClientTest, FailedCallLeavesThePeerEligibleAndNothingBehind)
{
    const PeerKey peer = hub.addPeer();
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 1u);
    TestSupport::LogCapture capture;
    // The promise is failed but not released, so the client has to finish on the failure itself.
    hub.calls.back().promise->fail(RuntimeException(QStringLiteral("Connection lost"), {}, HERE));
    ScriptedHub::deliver();
    EXPECT_TRUE(capture.contains(Severity::Error, "Statistics retrieval RPC canceled."));
    EXPECT_EQ(client->pending(), 0);
    // A promise dropped unanswered ends the same way.
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 2u);
    hub.calls.back().promise.reset();
    ScriptedHub::deliver();
    // One error for the failed call and one for the dropped call, both since the capture began.
    EXPECT_EQ(capture.count(Severity::Error), 2);
    EXPECT_EQ(client->pending(), 0);
    // The clock has not moved, so a third call shows that neither failure was taken for an answer.
    client->onTimer();
    EXPECT_EQ(hub.calls.size(), 3u);
    EXPECT_EQ(hub.calls.back().peer, peer);
}

TEST_F(StatisticsClientTest, UnwritableDirectoryIsLoggedAndTheTimerGoesOn)
{
    const PeerKey peer = hub.addPeer();
    // A file where the directory should be.
    QFile blocker(QStringLiteral("statistics"));
    // A plain file under this name makes creating the peer's folder beneath it fail. This also
    // works for a root user, whom permission bits would not stop.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    client->onTimer();
    ASSERT_EQ(hub.calls.size(), 1u);
    TestSupport::LogCapture capture;
    ScriptedHub::answer(hub.calls.back(), QStringLiteral("a 1\n"));
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not save the statistics to file for remote."));
    EXPECT_EQ(capture.count(Severity::Bug), 1);
    // The answer still counts.
    client->onTimer();
    // A peer whose answer could not be saved still waits its six hours, rather than being asked
    // again at each tick.
    EXPECT_EQ(hub.calls.size(), 1u);
    (void)peer;
}

TEST_F(StatisticsClientTest, TimerPollsEveryThirtySeconds)
{
    // The repeating timer is the client's child, started at 30 s.
    const QList<QTimer*> timers = client->findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 1);
    EXPECT_TRUE(timers.first()->isActive());
    EXPECT_FALSE(timers.first()->isSingleShot());
    EXPECT_EQ(timers.first()->interval(), 30000);
    hub.addPeer();
    // Fires the signal by hand instead of waiting 30 s. The direct connection runs the poll before
    // the call returns, so the request can be counted at once.
    ASSERT_TRUE(QMetaObject::invokeMethod(timers.first(), "timeout", Qt::DirectConnection));
    EXPECT_EQ(hub.calls.size(), 1u);
}

TEST(StatisticsClientSettings, KeyFromTheSettings)
{
    const PrivateKey trustedKey = PrivateKey::random();
    // Only the public half of trustedKey is on the list, so another random key is well formed and
    // still refused.
    const TrustedServicePublicKeys trusted({trustedKey.publicKey()}, PublicKey());
    const auto fromSettings = [&](const QMap<QString, QVariant>& values) {
        return StatisticsClient::keyFromSettings(*Settings::fromMap(values), trusted);
    };

    // A missing setting is no error and gives no key, while a setting that is present but unusable
    // throws, as the loop below checks.
    EXPECT_FALSE(fromSettings({}).has_value());
    const std::optional<PrivateKey> key = fromSettings({{"statisticsKey", trustedKey.keyBase64()}});
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, trustedKey);

    for (const QString& invalid : {QString(), QStringLiteral("not a key"), trustedKey.keyBase64().left(80)}) {
        try {
            fromSettings({{"statisticsKey", invalid}});
            ADD_FAILURE() << "accepted " << qPrintable(invalid);
        } catch (const ConfigurationException& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid 'statisticsKey' from settings."));
            // The parser's own frame stays under it.
            ASSERT_GE(e.event().frames().size(), 2);
            // Frame 0 carries the message about the setting and frame 1 the one from the parser;
            // the size assertion above keeps this index in range.
            EXPECT_EQ(e.event().frames()[1].description(), QStringLiteral("Invalid size for private key"));
        }
    }
    try {
        // A valid key passes the parser and fails only at the comparison with the trusted keys,
        // hence the different message.
        fromSettings({{"statisticsKey", PrivateKey::random().keyBase64()}});
        ADD_FAILURE() << "an untrusted key was accepted";
    } catch (const ConfigurationException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Statistics public key is not part of the trusted public keys."));
    }
}

} // namespace StatisticsClientTestLocal
