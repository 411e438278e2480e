// The statistics service between real hubs over TCP on 127.0.0.1: only a
// request signed by a trusted statistics key for exactly this pair of
// devices reads the device's statistics.
#include "Pylvan/Statistics/StatisticsServer.h"

#include "Pylvan/Statistics/StatisticsClient.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "StatisticsHubs.h"
#include "Support/Thrown.h"

#include "Wemba/Application/Settings.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

namespace StatisticsServerTestLocal {

using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

// The collector's listing with the running time, which moves on its own,
// set to 0.
QString steady(QString listing)
{
    // The multiline option lets ^ and $ match at line ends inside the listing; without it the
    // pattern could not find its line among the others. "runtime.currentRuntime 17" becomes
    // "runtime.currentRuntime 0", so a listing sent earlier compares equal to one taken from the
    // collector later.
    return listing.replace(QRegularExpression(QStringLiteral("^runtime\\.currentRuntime \\d+$"),
                                              QRegularExpression::MultilineOption),
                           QStringLiteral("runtime.currentRuntime 0"));
}

// A device serving its statistics (the server) and a device asking (the
// requester), connected over TCP; the statistics key pair is the test's.
class StatisticsOverTcp : public ::testing::Test {
protected:
    // Both devices get their listeners here but no session. Each test connects for itself, so it
    // can first expose another server on the map or add a certificate.
    StatisticsOverTcp()
    {
        // Two known entries for the tests to look for. The non-ASCII text also shows that the
        // listing keeps its characters on the way through the request and its answer.
        collector.setStringStatistic(QStringLiteral("general.text"), QStringLiteral("grüße, ✓"));
        collector.addValue(QStringLiteral("network.bytes"), 123456);
        server.expose(serverDevice.map);
        url = StatisticsHubs::addTcp(serverDevice);
        StatisticsHubs::addTcp(requester);
    }

    ~StatisticsOverTcp() override
    {
        // The destructor body runs before the members are destroyed, so pending events and pool
        // tasks finish while the hubs, the collector and the server they may use still exist.
        drainEvents();
        pool.waitForDone();
    }

    // A request signed by the key over the two keys' bytes in that order.
    static StatRequest request(const PrivateKey& key, const PeerKey& first, const PeerKey& second,
                               const QString& specifics = QString())
    {
        // The signature covers the two keys joined in the order given, so requester then responder
        // differs from responder then requester. The specifics are not part of the signed bytes.
        const QByteArray data = first.encode() + second.encode();
        return StatRequest(Signature::sign(data, key), specifics);
    }

    // The answer to the request sent from the requester; empty with the
    // error's text when the call fails.
    std::pair<QString, QString> ask(const StatRequest& statRequest)
    {
        // Sending returns at once with a future, and the event loop has to be pumped for it to
        // finish. The result is read only when there is no failure, because asking a failed future
        // for its result would throw the error again.
        QFuture<StatResponse> answer =
            requester.hub->send<StatisticsService::GetStatistics>(serverDevice.peer(), statRequest);
        EXPECT_TRUE(pumpUntil([&] { return answer.isFinished(); }));
        const QString failure = failureOf(answer);
        return {failure.isEmpty() ? answer.result().stats() : QString(), failure};
    }

    // Members are destroyed in reverse order. The pool comes first so that it outlives the devices
    // built on it, and the server comes after the collector and the trusted keys it is constructed
    // with.
    QThreadPool pool;
    HubDevices::Device serverDevice{pool};
    HubDevices::Device requester{pool};
    std::unique_ptr<Settings> settings = Settings::fromMap({});
    StatisticsCollector collector{*settings, false};
    PrivateKey statisticsKey = PrivateKey::random();
    // The public half of the fixture's own key is the one listed, so a request signed with a fresh
    // random key counts as untrusted.
    TrustedServicePublicKeys trusted{{statisticsKey.publicKey()}, PublicKey()};
    StatisticsServer server{serverDevice.peer(), collector, trusted};
    QUrl url;
};

} // namespace

TEST_F(StatisticsOverTcp, TrustedRequestForThisPairReadsTheListing)
{
    ASSERT_TRUE(StatisticsHubs::connect(requester, serverDevice, url));
    // The specifics do not narrow the answer: with "network.*" the whole listing is still
    // expected, including general.text.
    for (const QString& specifics : {QString(), QStringLiteral("network.*")}) {
        const auto [stats, failure] = ask(request(statisticsKey, requester.peer(), serverDevice.peer(), specifics));
        EXPECT_EQ(failure, QString());
        EXPECT_EQ(steady(stats).toUtf8(), steady(collector.getReadableStatistics(QString())).toUtf8());
        EXPECT_TRUE(stats.contains(QStringLiteral("general.text grüße, ✓\n")));
        EXPECT_TRUE(stats.contains(QStringLiteral("network.bytes 123456\n")));
    }
}

TEST_F(StatisticsOverTcp, OtherRequestsAreAnsweredEmpty)
{
    ASSERT_TRUE(StatisticsHubs::connect(requester, serverDevice, url));
    const PeerKey another = PrivateKey::random().publicKey();
    struct Case {
        const char* what;
        StatRequest request;
    };
    // Each case departs from the accepted request in one respect: the signer, the order of the
    // keys, the responder or the requester. A refusal is an empty listing without an error, so
    // both halves of the answer are checked.
    for (const Case& c : {
             Case{"untrusted signer", request(PrivateKey::random(), requester.peer(), serverDevice.peer())},
             Case{"keys swapped", request(statisticsKey, serverDevice.peer(), requester.peer())},
             Case{"signed for another responder", request(statisticsKey, requester.peer(), another)},
             Case{"signed for another requester", request(statisticsKey, another, serverDevice.peer())},
         }) {
        SCOPED_TRACE(c.what);
        const auto [stats, failure] = ask(c.request);
        EXPECT_EQ(failure, QString());
        EXPECT_EQ(stats, QString());
    }
    // A valid request signed for this pair is refused at another responder.
    HubDevices::Device third(pool);
    // This server shares the collector and the trusted keys with the fixture's server. Its own
    // peer key is what differs, so the empty answer below comes from the signature naming
    // serverDevice instead of third.
    StatisticsServer thirdServer(third.peer(), collector, trusted);
    thirdServer.expose(third.map);
    const QUrl thirdUrl = StatisticsHubs::addTcp(third);
    ASSERT_TRUE(StatisticsHubs::connect(requester, third, thirdUrl));
    QFuture<StatResponse> elsewhere = requester.hub->send<StatisticsService::GetStatistics>(
        third.peer(), request(statisticsKey, requester.peer(), serverDevice.peer()));
    ASSERT_TRUE(pumpUntil([&] { return elsewhere.isFinished(); }));
    EXPECT_EQ(failureOf(elsewhere), QString());
    EXPECT_EQ(elsewhere.result().stats(), QString());
}

TEST_F(StatisticsOverTcp, SignatureWithoutAKeyIsAnError)
{
    ASSERT_TRUE(StatisticsHubs::connect(requester, serverDevice, url));
    // The right key signs the right pair, and then the key carried in the signature is cut to 31
    // bytes. The failure is therefore about the key's size and not about who signed or for whom.
    Signature shortKey = Signature::sign(requester.peer().encode() + serverDevice.peer().encode(), statisticsKey);
    shortKey.publicKey(shortKey.publicKey().left(31));
    // Unlike a refused request, one whose key cannot be read makes the call itself fail, and the
    // error's text reaches the requester.
    for (const StatRequest& bad :
         {StatRequest(), StatRequest(Signature(), QStringLiteral("general")), StatRequest(shortKey, QString())}) {
        const auto [stats, failure] = ask(bad);
        EXPECT_EQ(failure, QStringLiteral("Invalid size byte array for public key"));
        EXPECT_EQ(stats, QString());
    }
}

TEST_F(StatisticsOverTcp, FirstHandlerOfTheProcedureStays)
{
    // The second server trusts no signing key. Had its handler replaced the first, the valid
    // request below would be answered empty, so a non-empty listing shows that the first handler
    // is still in place.
    StatisticsServer second(serverDevice.peer(), collector, TrustedServicePublicKeys({}, PublicKey()));
    second.expose(serverDevice.map);
    ASSERT_TRUE(StatisticsHubs::connect(requester, serverDevice, url));
    EXPECT_FALSE(ask(request(statisticsKey, requester.peer(), serverDevice.peer())).first.isEmpty());
}

TEST_F(StatisticsOverTcp, ClientSavesTheAnswerOfAPeerServingStatistics)
{
    // The requester runs the client with the trusted key and learns the
    // server's certificate; one pass asks it and saves the listing under the
    // working directory.
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    // The client writes to a path relative to the working directory, which belongs to the whole
    // process. The old directory is kept here and set again once the client is gone and its events
    // are drained.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(directory.path()));
    {
        // The certificate carries the server's URL and the identifiers of the statistics service.
        // It is added before the client's first pass, which has to find a peer to ask.
        requester.hub->certificates().addCertificate(
            serverDevice.certificate({url.toString()}, StatisticsService::identifiers()), false);
        ASSERT_TRUE(StatisticsHubs::connect(requester, serverDevice, url));
        StatisticsClient client(*requester.hub, statisticsKey);
        client.onTimer();
        // The pass starts the request without waiting for its answer, so one is pending until the
        // event loop is pumped below.
        EXPECT_EQ(client.pending(), 1);
        const QDir saved(QStringLiteral("statistics/") + serverDevice.peer().encodeBase64());
        ASSERT_TRUE(pumpUntil([&] { return client.pending() == 0; }));
        const QStringList files = saved.entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1);
        QFile file(saved.filePath(files.first()));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_EQ(steady(text), steady(collector.getReadableStatistics(QString())));
        // Answered now: the next pass asks nobody.
        client.onTimer();
        EXPECT_EQ(client.pending(), 0);
    }
    drainEvents();
    QDir::setCurrent(before);
}

TEST_F(StatisticsOverTcp, ConcurrentRequestsWhileCountersChange)
{
    // Many requests in flight on the RPC pool while another thread counts,
    // adds statistics and changes texts: every answer is a whole listing.
    ASSERT_TRUE(StatisticsHubs::connect(requester, serverDevice, url));
    // Several pool threads let requests be handled at the same time as one another, not just at
    // the same time as the counting thread.
    pool.setMaxThreadCount(6);
    std::atomic<bool> stop{false};
    QThread* counter = QThread::create([&] {
        int round = 0;
        while (!stop.load()) {
            collector.addValue(QStringLiteral("network.bytes"), 1);
            collector.setStringStatistic(QStringLiteral("general.text"), QString::number(round));
            // Rounds 0 to 49 create counter.0 to counter.49, so the set of statistics grows while
            // listings are made. Round 50 is counter.0 again, and from there on existing values
            // change.
            collector.addValue(QStringLiteral("counter.%1").arg(round % 50), 1);
            ++round;
        }
    });
    counter->start();
    const StatRequest signedRequest = request(statisticsKey, requester.peer(), serverDevice.peer());
    QList<QFuture<StatResponse>> answers;
    for (int i = 0; i < 64; ++i)
        answers.append(requester.hub->send<StatisticsService::GetStatistics>(serverDevice.peer(), signedRequest));
    // A failed wait must not leave the test here, because the counting thread still uses the local
    // stop flag. Hence an expectation and not an assertion, which would return before the thread
    // is joined.
    EXPECT_TRUE(pumpUntil([&] {
        for (const QFuture<StatResponse>& answer : answers)
            if (!answer.isFinished())
                return false;
        return true;
    }));
    // The thread is stopped and joined before the answers are checked, since the assertion in that
    // loop can end the test early.
    stop = true;
    counter->wait();
    delete counter;
    for (const QFuture<StatResponse>& answer : answers) {
        ASSERT_EQ(failureOf(answer), QString());
        const QString stats = answer.result().stats();
        // A listing cut short would lack its final line feed or one of these entries. The leading
        // line feed in the searched text makes sure that the name starts a line and is not the
        // tail of a longer one.
        EXPECT_TRUE(stats.endsWith(QLatin1Char('\n')));
        EXPECT_TRUE(stats.contains(QStringLiteral("\nnetwork.bytes ")));
        EXPECT_TRUE(stats.contains(QStringLiteral("\nruntime.startCount 1\n")));
    }
}

TEST(StatisticsServerSettings, CollectionIsOnUnlessSwitchedOff)
{
    struct Case {
        QMap<QString, QVariant> values;
        bool enabled;
    };
    // Without the setting, collection is on. It is switched off by the text "false" as well as by
    // the boolean.
    for (const Case& c : {Case{{}, true}, Case{{{"StatisticsCollection", "false"}}, false},
                          Case{{{"StatisticsCollection", false}}, false},
                          Case{{{"StatisticsCollection", "true"}}, true}}) {
        EXPECT_EQ(StatisticsServer::collectionEnabled(*Settings::fromMap(c.values)), c.enabled) << c.values.size();
    }
}

TEST(StatisticsServerSettings, ServerServesOnlyWhereExposed)
{
    // The procedure is served only by a map the server was exposed on.
    QThreadPool pool;
    RPC::Protocol::Map bare(pool);
    EXPECT_TRUE(bare.identifiers().empty());
    RPC::Protocol::Map served(pool);
    auto settings = Settings::fromMap({});
    StatisticsCollector collector(*settings, false);
    // No key is trusted here, and none is needed: the identifiers on the map depend on expose
    // alone.
    StatisticsServer server(PrivateKey::random().publicKey(), collector, TrustedServicePublicKeys({}, PublicKey()));
    server.expose(served);
    EXPECT_EQ(served.identifiers(), StatisticsService::identifiers());
}

} // namespace StatisticsServerTestLocal
