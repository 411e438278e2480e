// The content downloader against a hub double that answers, fails and
// cancels GetValue calls when the test says so, over a real project
// descriptor: what goes on the wire, when nothing is sent, the in-flight
// window, retries on the next remote, and what happens to jobs that fail.
#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ParallelDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ContentDownloaderTestLocal {

using DownloadTesting::Recording;
using DownloadTesting::RecordingJob;
using DownloadTesting::ScriptedHub;
using TestSupport::failureOf;
using namespace std::chrono_literals;

namespace {

PeerKey randomPeer()
{
    return PeerKey(PrivateKey::random().publicKey());
}

QByteArray key(int n, int size = 32)
{
    QByteArray bytes(size, char(n));
    bytes[0] = 'k';
    return bytes;
}

class ContentDownloaderTest : public DescriptorFixture::DescriptorTest {
public:
    void SetUp() override
    {
        DescriptorTest::SetUp();
        descriptor = create();
        downloader = std::make_unique<ContentDownloader>(hub, nullptr, timeout);
    }
    void TearDown() override
    {
        downloader.reset();
        drainEvents();
        descriptor.reset();
    }

    ProjectStoreType metadata() { return ProjectStoreType(descriptor.get(), ProjectStoreType::Metadata); }
    ProjectStoreType content() { return ProjectStoreType(descriptor.get(), ProjectStoreType::Content); }

    QFuture<void> handIn(const ProjectStoreType& store, const List<QByteArray>& keys, const List<PeerKey>& remotes,
                         std::shared_ptr<Recording> recording = std::make_shared<Recording>())
    {
        return downloader->handIn(std::make_unique<RecordingJob>(store, keys, remotes, std::move(recording)));
    }
    bool finishes(const QFuture<void>& job)
    {
        return pumpUntil([&] { return job.isFinished(); });
    }
    bool sends(int calls)
    {
        return pumpUntil([&] { return hub.sent() >= calls; });
    }

    std::chrono::milliseconds timeout = ContentDownloader::defaultRequestTimeout;
    ScriptedHub hub;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> downloader;
};

} // namespace

TEST_F(ContentDownloaderTest, aRequestCarriesTheBareUuidTheStoreFlagAndTheFirst32BytesOfTheKey)
{
    const PeerKey peer = randomPeer();
    hub.serve(peer);
    struct Case {
        ProjectStoreType store;
        char flag;
    };
    const Case cases[] = {{content(), '\x02'}, {metadata(), '\x00'}};
    int call = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store.domain);
        const QByteArray longKey = key(call + 1, 64);
        auto recording = std::make_shared<Recording>();
        const QFuture<void> job = handIn(c.store, {longKey}, {peer}, recording);
        ASSERT_TRUE(sends(call + 1));
        EXPECT_EQ(hub.peerOf(call), peer);
        EXPECT_EQ(hub.procedureOf(call).toHex(), QByteArray("764b404a2bb789b0e18e4cb36bb6f4a7"));
        const QByteArray uuid = descriptor->projectUuid();
        ASSERT_EQ(uuid.size(), 16);
        EXPECT_EQ(hub.payloadOf(call).toHex(),
                  (QByteArray("\x10") + uuid + c.flag + QByteArray("\x20") + longKey.left(32)).toHex());

        // The answer is the bare value, handed over under the full key.
        hub.answer(call, QByteArray("the value"));
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(failureOf(job), QString());
        ASSERT_EQ(recording->values.size(), 1u);
        EXPECT_EQ(recording->values[0].first, longKey);
        EXPECT_EQ(recording->values[0].second, QByteArray("the value"));
        ++call;
    }
    EXPECT_GT(downloader->downloadSpeed().toBytesPerSecond(), 0u);
}

TEST_F(ContentDownloaderTest, aBatchWithoutKeysIsDoneAtOnceAndAJobWithoutRemotesFails)
{
    const PeerKey peer = randomPeer();
    hub.serve(peer);
    TestSupport::LogCapture log;
    const QFuture<void> empty = downloader->syncCiphertextBatch(metadata(), {}, {peer}, "nothing to do");
    EXPECT_TRUE(empty.isFinished()) << "finished before the downloader ran";
    EXPECT_EQ(failureOf(empty), QString());
    EXPECT_EQ(empty.progressValue(), 100);
    EXPECT_EQ(empty.progressText(), "nothing to do");
    EXPECT_TRUE(log.contains(Severity::Notice, "Started a BatchSyncCiphertext with zero keys to download."));

    const QFuture<void> lonely = downloader->syncCiphertextBatch(metadata(), {key(1)}, {}, "no remotes");
    ASSERT_TRUE(finishes(lonely));
    EXPECT_EQ(failureOf(lonely), "Failed to add sycner since no peers found to download from");
    drainEvents();
    EXPECT_EQ(hub.sent(), 0);
    EXPECT_TRUE(downloader->queuedDownloads().empty());
}

TEST_F(ContentDownloaderTest, nothingIsSentToAPeerThatCannotAnswer)
{
    struct Case {
        const char* name;
        std::function<void(ContentDownloaderTest&, const PeerKey&)> setUp;
        QString message;
    };
    const Case cases[] = {
        {"not connected",
         [](ContentDownloaderTest& t, const PeerKey& peer) {
             t.hub.serve(peer);
             t.hub.setConnected(peer, false);
         },
         "The peer is not connected."},
        {"without the service", [](ContentDownloaderTest& t, const PeerKey& peer) { t.hub.setConnected(peer, true); },
         "The peer does not implement Synchronization service."},
        // Last: the project stays Left.
        {"project left",
         [](ContentDownloaderTest& t, const PeerKey& peer) {
             t.hub.serve(peer);
             t.descriptor->updateState(ProjectDescriptor::Left);
         },
         "The project descriptor is not Joining or Active."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerKey peer = randomPeer();
        c.setUp(*this, peer);
        const QFuture<void> job = handIn(metadata(), {key(1)}, {peer});
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(failureOf(job), c.message);
        drainEvents();
        EXPECT_EQ(hub.sent(), 0);
        EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Download), 0u);
        EXPECT_TRUE(downloader->queuedDownloads().empty()) << "the failed job left its peer's list";
    }
}

TEST_F(ContentDownloaderTest, anUnansweredRequestTimesOutAndDisconnectsThePeer)
{
    EXPECT_EQ(downloader->requestTimeout(), 180000ms);
    downloader = std::make_unique<ContentDownloader>(hub, nullptr, 30ms);
    const PeerKey peer = randomPeer();
    hub.serve(peer);
    TestSupport::LogCapture log;
    const QFuture<void> job = handIn(metadata(), {key(1)}, {peer});
    ASSERT_TRUE(finishes(job));
    EXPECT_EQ(failureOf(job), "Timed out");
    EXPECT_TRUE(log.contains(Severity::Error, "GetValue rpc timed out, disconnecting from remote."));
    ASSERT_TRUE(pumpUntil([&] { return hub.disconnectCalls() == 1; }));
    EXPECT_EQ(hub.sent(), 1);

    // The late answer goes nowhere.
    hub.answer(0, QByteArray("late"));
    drainEvents();
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Download), 0u);
}

TEST_F(ContentDownloaderTest, aRequestWhoseConnectionWasReplacedIsAskedAgainOfThePeer)
{
    ScriptedHub own;
    ContentDownloader fetcher(own, nullptr, 200ms);
    const PeerKey peer = randomPeer();
    own.serve(peer);
    TestSupport::LogCapture log;
    auto recording = std::make_shared<Recording>();
    const QFuture<void> job = fetcher.handIn(
        std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(1)}, List<PeerKey>{peer}, recording));
    ASSERT_TRUE(pumpUntil([&] { return own.sent() == 1; }));
    // A new connection replaced the one the call went out on.
    own.fail(0, "Connection was terminated");
    ASSERT_TRUE(pumpUntil([&] { return own.sent() == 2; }));
    EXPECT_EQ(own.peerOf(1), peer);
    EXPECT_EQ(own.payloadOf(1), own.payloadOf(0));
    EXPECT_FALSE(job.isFinished());
    EXPECT_TRUE(log.contains(Severity::Notice, "GetValue rpc ended on a live connection, asking again."));

    own.answer(1, QByteArray("the value"));
    ASSERT_TRUE(finishes(job));
    EXPECT_EQ(failureOf(job), QString());
    ASSERT_EQ(recording->values.size(), 1u);
    EXPECT_EQ(recording->values[0].second, QByteArray("the value"));
    drainEvents();
    EXPECT_EQ(own.disconnectCalls(), 0);
    EXPECT_EQ(fetcher.inFlightCount(ContentDownloader::Download), 0u);
}

// A slow link: the answers queue behind one another and take longer than
// the time-out, while the connection keeps delivering answers. Every request
// waits for its own answer; none is asked again, the peer is not
// disconnected, and the slowdown is logged once for each spell, naming the
// peer. A request waits at most three time-outs after its turn, which comes
// when the requests sent before it have their answers.
TEST_F(ContentDownloaderTest, answersLateOnAnAnsweringConnectionAreWaitedForNotAskedAgain)
{
    ScriptedHub own;
    const std::chrono::milliseconds timeout = 300ms;
    ContentDownloader fetcher(own, nullptr, timeout);
    const PeerKey peer = randomPeer();
    own.serve(peer);
    own.setAnswering(peer, true);
    TestSupport::LogCapture log;
    // The tag, quoted as the log quotes texts.
    const QString named = "Downloads from \"" + peer.toTag() + "\" ";
    const QString slowedDown = named + "slowed down: answers take longer than the request time-out of 0.3 s";
    const auto slowdowns = [&] {
        int n = 0;
        for (const QString& message : log.messages())
            n += message.contains(slowedDown) ? 1 : 0;
        return n;
    };
    // One job for each key: each is asked at once.
    std::vector<std::shared_ptr<Recording>> recordings;
    std::vector<QFuture<void>> jobs;
    for (int n = 1; n <= 3; ++n) {
        recordings.push_back(std::make_shared<Recording>());
        jobs.push_back(fetcher.handIn(std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(n)},
                                                                     List<PeerKey>{peer}, recordings.back())));
    }
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 3; }));
    const auto finished = [&] {
        int n = 0;
        for (const QFuture<void>& job : jobs)
            n += job.isFinished() ? 1 : 0;
        return n;
    };

    // A time-out passes: all three wait, overdue, and one line says so.
    ASSERT_TRUE(pumpUntil([&] { return fetcher.overdueRequests()[peer] == 3u; }));
    pumpUntil([] { return false; }, int(timeout.count()));
    EXPECT_EQ(own.sent(), 3) << "nothing asked twice";
    EXPECT_EQ(own.open(), 3);
    EXPECT_EQ(finished(), 0);
    EXPECT_EQ(fetcher.inFlightCount(ContentDownloader::Download), 3u);
    EXPECT_EQ(slowdowns(), 1) << log.messages().join('\n').toStdString();
    EXPECT_FALSE(log.contains(Severity::Notice, "asking again"));
    EXPECT_EQ(log.count(Severity::Error), 0) << log.messages().join('\n').toStdString();

    // The answers before the third come, late: its turn comes with them, and
    // it waits on beyond three time-outs after its sending.
    own.answer(0, QByteArray("one"));
    own.answer(1, QByteArray("two"));
    ASSERT_TRUE(pumpUntil([&] { return finished() == 2; }));
    EXPECT_EQ(fetcher.overdueRequests()[peer], 1u);
    EXPECT_FALSE(log.contains(Severity::Notice, "have no answer past the request time-out any more"));
    pumpUntil([] { return false; }, int(2 * timeout.count()));
    EXPECT_FALSE(jobs[2].isFinished()) << failureOf(jobs[2]).toStdString();
    EXPECT_EQ(log.count(Severity::Error), 0) << log.messages().join('\n').toStdString();
    own.answer(2, QByteArray("three"));
    ASSERT_TRUE(finishes(jobs[2]));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(failureOf(jobs[i]), QString());
        ASSERT_EQ(recordings[i]->values.size(), 1u);
    }
    EXPECT_EQ(recordings[2]->values[0].second, QByteArray("three"));
    drainEvents();
    EXPECT_TRUE(fetcher.overdueRequests().empty());
    EXPECT_TRUE(log.contains(Severity::Notice, named + "have no answer past the request time-out any more."));
    EXPECT_EQ(own.disconnectCalls(), 0);
    EXPECT_EQ(fetcher.inFlightCount(ContentDownloader::Download), 0u);

    // A later slow spell is logged anew.
    const QFuture<void> again = fetcher.handIn(
        std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(4)}, List<PeerKey>{peer}));
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 4; }));
    ASSERT_TRUE(pumpUntil([&] { return slowdowns() == 2; })) << log.fullMessages().join('\n').toStdString();
    own.answer(3, QByteArray("four"));
    ASSERT_TRUE(finishes(again));
    EXPECT_EQ(failureOf(again), QString());
    EXPECT_EQ(own.sent(), 4);
}

// A connection that stops answering while requests wait on it: the peer is
// given up the time-out after its last answer, as any time-out, however
// long the requests had waited before; one that never answered, the
// time-out after the sending.
TEST_F(ContentDownloaderTest, aRequestOnASilentConnectionTimesOutAndDisconnectsThePeer)
{
    struct Case {
        const char* name;
        // Time-outs that pass with the connection answering before it goes silent.
        double answeringTimeouts;
    };
    const Case cases[] = {{"silent from the start", 0}, {"silent after answering for a while", 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHub own;
        const std::chrono::milliseconds timeout = 200ms;
        ContentDownloader fetcher(own, nullptr, timeout);
        const PeerKey peer = randomPeer();
        own.serve(peer);
        own.setAnswering(peer, c.answeringTimeouts > 0);
        TestSupport::LogCapture log;
        const QFuture<void> job =
            fetcher.handIn(std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(1)}, List<PeerKey>{peer}));
        ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 1; }));
        QElapsedTimer silent;
        silent.start();
        if (c.answeringTimeouts > 0) {
            pumpUntil([] { return false; }, int(c.answeringTimeouts * double(timeout.count())));
            EXPECT_FALSE(job.isFinished()) << failureOf(job).toStdString();
            EXPECT_EQ(fetcher.overdueRequests()[peer], 1u);
            own.setAnswering(peer, false);
            silent.restart();
        }
        ASSERT_TRUE(finishes(job));
        // Timers may fire a little early; never a whole time-out early.
        EXPECT_GE(silent.elapsed(), timeout.count() * 9 / 10);
        EXPECT_EQ(failureOf(job), "Timed out");
        EXPECT_TRUE(log.contains(Severity::Error, "GetValue rpc timed out, disconnecting from remote."));
        ASSERT_TRUE(pumpUntil([&] { return own.disconnectCalls() == 1; }));
        EXPECT_EQ(own.sent(), 1);
        drainEvents();
        EXPECT_TRUE(fetcher.overdueRequests().empty());
        EXPECT_EQ(fetcher.inFlightCount(ContentDownloader::Download), 0u);
    }
}

// A peer that keeps its connection but does not answer the request: with
// only keepalives, its own calls or its answers to other calls coming (none
// of which the hub counts as answer bytes, see SessionAnswers), the request
// is given up a time-out after its sending; while a large frame keeps
// arriving that never turns out to be the answer, three time-outs after it.
// Either way the peer is disconnected as before, and the key is asked of the
// job's next remote, which holds it too.
TEST_F(ContentDownloaderTest, aPeerThatDoesNotAnswerIsGivenUpAndTheKeyAskedOfTheNextHolder)
{
    struct Case {
        const char* name;
        bool largeFrameArriving;
        int timeouts;
    };
    const Case cases[] = {{"keepalives and answers to other calls", false, 1},
                          {"a large frame arriving all along", true,
                           ContentDownloader::ParallelDownloader::maxWaitTimeouts}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHub own;
        const std::chrono::milliseconds timeout = 200ms;
        ContentDownloader fetcher(own, nullptr, timeout);
        const PeerKey silent = randomPeer(), holder = randomPeer();
        own.serve(silent);
        own.serve(holder);
        // Bytes keep coming from the silent peer all along.
        own.setDelivering(silent, 1000);
        own.setAnswering(silent, c.largeFrameArriving);
        TestSupport::LogCapture log;
        auto recording = std::make_shared<Recording>();
        const QFuture<void> job = fetcher.handIn(std::make_unique<RecordingJob>(
            metadata(), List<QByteArray>{key(1)}, List<PeerKey>{silent, holder}, recording));
        ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 1; }));
        EXPECT_EQ(own.peerOf(0), silent);
        QElapsedTimer waited;
        waited.start();
        ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 2; }, 20000)) << "the key was never asked again";
        EXPECT_GE(waited.elapsed(), c.timeouts * timeout.count() * 9 / 10);
        EXPECT_EQ(own.peerOf(1), holder) << "the key goes to the other holder";
        EXPECT_EQ(own.keyOf(1), key(1));
        EXPECT_TRUE(log.contains(Severity::Error, "GetValue rpc timed out, disconnecting from remote."));
        ASSERT_TRUE(pumpUntil([&] { return own.disconnectCalls() == 1; }));
        EXPECT_FALSE(job.isFinished());

        own.answer(1, QByteArray("the value"));
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(failureOf(job), QString());
        ASSERT_EQ(recording->values.size(), 1u);
        EXPECT_EQ(recording->values[0].second, QByteArray("the value"));
        drainEvents();
        EXPECT_TRUE(fetcher.overdueRequests().empty());
        EXPECT_EQ(fetcher.inFlightCount(ContentDownloader::Download), 0u);
    }
}

// Once a request to a peer timed out, the requests that the peer's
// connection took along when the downloader disconnected it go to their
// jobs' next remotes, not to the peer again, and a job handed in soon after
// starts with its next remote.
TEST_F(ContentDownloaderTest, theRequestsOfAGivenUpPeerGoToTheNextHolder)
{
    ScriptedHub own;
    const std::chrono::milliseconds timeout = 300ms;
    ContentDownloader fetcher(own, nullptr, timeout);
    const PeerKey silent = randomPeer(), holder = randomPeer();
    own.serve(silent);
    own.serve(holder);
    own.setDelivering(silent, 1000);
    const QFuture<void> first = fetcher.handIn(
        std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(1)}, List<PeerKey>{silent, holder}));
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 1; }));
    pumpUntil([] { return false; }, int(timeout.count() / 3));
    const QFuture<void> second = fetcher.handIn(
        std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(2)}, List<PeerKey>{silent, holder}));
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 2; }));
    EXPECT_EQ(own.peerOf(1), silent);

    // The first times out; the disconnection ends the second's call.
    ASSERT_TRUE(pumpUntil([&] { return own.disconnectCalls() == 1; }));
    own.fail(1, "Connection was terminated");
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 4; }));
    for (int call = 2; call < 4; ++call)
        EXPECT_EQ(own.peerOf(call), holder) << call;
    const QFuture<void> third = fetcher.handIn(
        std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(3)}, List<PeerKey>{silent, holder}));
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 5; }));
    EXPECT_EQ(own.peerOf(4), holder) << "a job handed in soon after starts with its next remote";
    for (int call = 2; call < 5; ++call)
        own.answer(call, QByteArray("value ") + QByteArray::number(call));
    for (const QFuture<void>& job : {first, second, third}) {
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(failureOf(job), QString());
    }
    EXPECT_EQ(own.sent(), 5);
}

// A job handed in soon after a peer was given up asks that peer last, not
// never: when its other remote lacks the key, the given-up peer (connected
// again) is asked and the job succeeds.
TEST_F(ContentDownloaderTest, aNewJobAsksAGivenUpPeerAfterItsOtherRemotes)
{
    ScriptedHub own;
    // The second job comes within the three time-outs after the give-up.
    const std::chrono::milliseconds timeout = 1000ms;
    ContentDownloader fetcher(own, nullptr, timeout);
    const PeerKey silent = randomPeer(), holder = randomPeer();
    own.serve(silent);
    own.serve(holder);
    own.setDelivering(silent, 1000);
    const QFuture<void> first = fetcher.handIn(
        std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(1)}, List<PeerKey>{silent, holder}));
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 1; }));
    ASSERT_EQ(own.peerOf(0), silent);
    ASSERT_TRUE(pumpUntil([&] { return own.disconnectCalls() == 1; })) << "the silent peer was never given up";
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 2; }));
    EXPECT_EQ(own.peerOf(1), holder);
    own.answer(1, QByteArray("value 1"));
    ASSERT_TRUE(finishes(first));
    EXPECT_EQ(failureOf(first), QString());

    const QFuture<void> second = fetcher.handIn(
        std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(2)}, List<PeerKey>{silent, holder}));
    ASSERT_TRUE(pumpUntil([&] { return own.sent() >= 3; }));
    EXPECT_EQ(own.peerOf(2), holder) << "a job handed in soon after starts with its next remote";
    own.fail(2, "Not found");
    ASSERT_TRUE(pumpUntil([&] { return second.isFinished() || own.sent() >= 4; }));
    ASSERT_EQ(own.sent(), 4) << "the given-up peer was dropped: " << failureOf(second).toStdString();
    EXPECT_EQ(own.peerOf(3), silent);
    EXPECT_EQ(own.keyOf(3), key(2));
    own.answer(3, QByteArray("value 2"));
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(failureOf(second), QString());
}

TEST_F(ContentDownloaderTest, aRequestAskedAgainTooOftenOrOfAGonePeerFailsAsBefore)
{
    struct Case {
        const char* name;
        // Ends a call (by its index), the peer being connected.
        std::function<void(ScriptedHub&, const PeerKey&, int)> end;
        int calls;
        QString message;
        int disconnects;
    };
    const Case cases[] = {
        // Every connection replaced under its call: asked again three
        // times, then failed.
        {"connection replaced each time",
         [](ScriptedHub& h, const PeerKey&, int call) { h.fail(call, "Connection was terminated"); },
         1 + ContentDownloader::ParallelDownloader::maxResends, "Connection was terminated", 0},
        // The connection went and no other stands.
        {"connection lost",
         [](ScriptedHub& h, const PeerKey& peer, int call) {
             h.setConnected(peer, false);
             h.fail(call, "Connection was terminated");
         },
         1, "Connection was terminated", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHub own;
        ContentDownloader fetcher(own, nullptr, 100ms);
        const PeerKey peer = randomPeer();
        own.serve(peer);
        own.setDelivering(peer, 1000);
        const QFuture<void> job =
            fetcher.handIn(std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(1)}, List<PeerKey>{peer}));
        for (int call = 0; !job.isFinished(); ++call) {
            ASSERT_LT(call, c.calls) << "asked once too often";
            ASSERT_TRUE(pumpUntil([&] { return own.sent() > call; }));
            c.end(own, peer, call);
            ASSERT_TRUE(pumpUntil([&] { return job.isFinished() || own.sent() > call + 1; }));
        }
        EXPECT_EQ(failureOf(job), c.message);
        EXPECT_EQ(own.sent(), c.calls);
        drainEvents();
        EXPECT_EQ(own.disconnectCalls(), c.disconnects);
    }
}

TEST(ParallelDownloaderTimeout, waitsOnUntilTheTimeoutAfterTheLastAnswerAtMostUntilGivingUp)
{
    using Clock = ContentDownloader::ParallelDownloader::Clock;
    const Clock::time_point now = Clock::now();
    const std::chrono::milliseconds timeout = 20s;
    const Clock::time_point later = now + 1h;
    struct Case {
        const char* name;
        std::optional<Clock::time_point> lastAnswered;
        Clock::time_point giveUpAt;
        std::optional<std::chrono::milliseconds> longer;
    };
    const Case cases[] = {
        {"nothing ever answered", std::nullopt, later, std::nullopt},
        {"silent for longer than the time-out", now - 60s, later, std::nullopt},
        {"silent for exactly the time-out", now - timeout, later, std::nullopt},
        {"answer bytes just now", now, later, timeout},
        {"answer bytes a while ago", now - 15s, later, 5s},
        {"answer bytes a moment before the due time", now - timeout + std::chrono::microseconds(300), later, 1ms},
        // A clock read before the last bytes were counted.
        {"answer bytes after now", now + 2s, later, timeout + 2s},
        // The request's waiting ends before the time-out after the bytes.
        {"giving up before the due time", now, now + 7s, 7s},
        {"giving up a moment from now", now, now + std::chrono::microseconds(300), 1ms},
        {"giving up now", now, now, std::nullopt},
        {"given up before", now, now - 1s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContentDownloader::ParallelDownloader::waitLonger(c.lastAnswered, now, timeout, c.giveUpAt),
                  c.longer);
    }
}

TEST_F(ContentDownloaderTest, aRequestThatEndsBadlyFailsASingleRemoteJob)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedHub&)> end;
        QString message;
    };
    const Case cases[] = {
        {"empty answer", [](ScriptedHub& h) { h.answer(0, QByteArray()); }, "Received empty value"},
        {"error answer", [](ScriptedHub& h) { h.fail(0, "Couldn't find protocol"); }, "Couldn't find protocol"},
        {"cancelled", [](ScriptedHub& h) { h.cancel(0); }, "Canceled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHub own;
        ContentDownloader fetcher(own);
        const PeerKey peer = randomPeer();
        own.serve(peer);
        auto recording = std::make_shared<Recording>();
        const QFuture<void> job =
            fetcher.handIn(std::make_unique<RecordingJob>(metadata(), List<QByteArray>{key(1)}, List<PeerKey>{peer},
                                                          recording));
        ASSERT_TRUE(pumpUntil([&] { return own.sent() == 1; }));
        c.end(own);
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(failureOf(job), c.message);
        EXPECT_TRUE(recording->values.empty());
        EXPECT_EQ(fetcher.downloadSpeed().toBytesPerSecond(), 0u) << "no bytes were counted";
        drainEvents();
        EXPECT_EQ(fetcher.inFlightCount(ContentDownloader::Download), 0u);
    }
}

TEST_F(ContentDownloaderTest, atMost16RequestsAreInFlightAndAnEndedOneMakesRoom)
{
    const PeerKey peer = randomPeer();
    hub.serve(peer);
    List<QByteArray> keys;
    for (int i = 0; i < 40; ++i)
        keys.append(key(i));
    auto recording = std::make_shared<Recording>();
    const QFuture<void> job = handIn(metadata(), keys, {peer}, recording);
    ASSERT_TRUE(sends(16));
    drainEvents();
    EXPECT_EQ(hub.sent(), 16);
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Download), 16u);
    EXPECT_EQ(downloader->queuedDownloads().at(peer), 16u);

    hub.answer(3, QByteArray("v"));
    ASSERT_TRUE(sends(17));
    drainEvents();
    EXPECT_EQ(hub.sent(), 17);

    // Answering every call as it comes finishes the job, each key asked once.
    for (int answered = 0; !job.isFinished();) {
        for (; answered < hub.sent(); ++answered)
            if (answered != 3)
                hub.answer(answered, QByteArray("v") + hub.keyOf(answered));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(failureOf(job), QString());
    EXPECT_EQ(hub.sent(), 40);
    EXPECT_EQ(recording->values.size(), 40u);
}

TEST_F(ContentDownloaderTest, aLimitOf4OverThreePeersGivesEachAtMost2)
{
    downloader->setMaxInFlight(ContentDownloader::Download, 4);
    EXPECT_EQ(downloader->maxInFlight(ContentDownloader::Download), 4u);
    List<PeerKey> peers;
    for (int p = 0; p < 3; ++p) {
        peers.append(randomPeer());
        hub.serve(peers.last());
        handIn(metadata(), {key(10 * p + 1), key(10 * p + 2), key(10 * p + 3)}, {peers.last()});
    }
    ASSERT_TRUE(sends(4));
    drainEvents();
    EXPECT_EQ(hub.sent(), 4);
    unsigned int total = 0;
    for (const auto& bucket : downloader->queuedDownloads()) {
        EXPECT_LE(bucket.second, 2u);
        total += bucket.second;
    }
    EXPECT_EQ(total, 4u);

    // The store limit and its low-water mark; other kinds are bugs.
    downloader->setMaxInFlight(ContentDownloader::Store, 10);
    EXPECT_EQ(downloader->maxInFlight(ContentDownloader::Store), 10u);
    TestSupport::LogCapture log;
    EXPECT_EQ(downloader->maxInFlight(ContentDownloader::FlowControlType(2)), 0u);
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::FlowControlType(7)), 0u);
    downloader->setMaxInFlight(ContentDownloader::FlowControlType(2), 1);
    EXPECT_EQ(log.count(Severity::Bug), 3);
    EXPECT_TRUE(log.contains(Severity::Bug, "Unsupported FlowControlType"));
}

// Stores pending above the limit stop new requests until fewer than the
// low-water mark (0.9 of the limit) are left; with a limit of 1 that mark is
// 0, and the last store ending must resume the downloads.
TEST_F(ContentDownloaderTest, tooManyPendingStoresPauseRequestsUntilBelowTheLowWaterMark)
{
    struct Case {
        std::size_t limit;
        std::size_t stopsAt;
        std::size_t resumesAt;
    };
    const Case cases[] = {{100, 101, 89}, {10, 11, 8}, {1, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        ScriptedHub own;
        ContentDownloader fetcher(own);
        fetcher.setMaxInFlight(ContentDownloader::Download, 1);
        fetcher.setMaxInFlight(ContentDownloader::Store, c.limit);
        const PeerKey peer = randomPeer();
        own.serve(peer);
        auto recording = std::make_shared<Recording>();
        recording->holdStores = true;
        List<QByteArray> keys;
        for (int i = 0; i < int(c.stopsAt) + 5; ++i)
            keys.append(key(i) + QByteArray::number(i));
        const QFuture<void> job = fetcher.handIn(std::make_unique<RecordingJob>(metadata(), keys,
                                                                                List<PeerKey>{peer}, recording));
        // One request at a time, each answered: its value waits in a store.
        for (int answered = 0; answered < int(c.stopsAt); ++answered) {
            ASSERT_TRUE(pumpUntil([&] { return own.sent() == answered + 1; })) << answered;
            own.answer(answered, QByteArray("v"));
        }
        drainEvents();
        EXPECT_EQ(fetcher.inFlightCount(ContentDownloader::Store), c.stopsAt);
        EXPECT_EQ(own.sent(), int(c.stopsAt)) << "no request while too many stores are pending";

        std::size_t pending = c.stopsAt;
        while (pending > c.resumesAt + 1) {
            recording->heldStores[c.stopsAt - pending].setResult();
            --pending;
            drainEvents();
            ASSERT_EQ(own.sent(), int(c.stopsAt)) << pending << " stores pending";
        }
        recording->heldStores[c.stopsAt - pending].setResult();
        ASSERT_TRUE(pumpUntil([&] { return own.sent() == int(c.stopsAt) + 1; }))
            << "requests resume with " << c.resumesAt << " stores pending";
        fetcher.abort(job);
        for (Promise<void>& store : recording->heldStores)
            store.setResult();
        drainEvents();
    }
}

TEST_F(ContentDownloaderTest, twoJobsWantingOneKeyShareOneRequest)
{
    const PeerKey peer = randomPeer();
    hub.serve(peer);
    auto first = std::make_shared<Recording>(), second = std::make_shared<Recording>();
    const QFuture<void> a = handIn(metadata(), {key(1)}, {peer}, first);
    const QFuture<void> b = handIn(metadata(), {key(1)}, {peer}, second);
    ASSERT_TRUE(sends(1));
    // Both have handed out the key.
    ASSERT_TRUE(pumpUntil([&] { return a.isStarted() && b.isStarted(); }));
    drainEvents();
    EXPECT_EQ(hub.sent(), 1);
    hub.answer(0, QByteArray("shared"));
    ASSERT_TRUE(finishes(a));
    ASSERT_TRUE(finishes(b));
    EXPECT_EQ(failureOf(a), QString());
    EXPECT_EQ(failureOf(b), QString());
    EXPECT_EQ(first->values.size(), 1u);
    EXPECT_EQ(second->values.size(), 1u);
    EXPECT_EQ(hub.sent(), 1);
}

TEST_F(ContentDownloaderTest, aFailedRequestMovesTheJobToItsNextRemoteUntilNoneIsLeft)
{
    const PeerKey p = randomPeer(), q = randomPeer();
    hub.serve(p);
    hub.serve(q);
    const QFuture<void> job = handIn(metadata(), {key(1)}, {p, q});
    ASSERT_TRUE(sends(1));
    EXPECT_EQ(hub.peerOf(0), p);
    hub.fail(0, "P is busy");
    ASSERT_TRUE(sends(2));
    EXPECT_EQ(hub.peerOf(1), q) << "the key was retried on the next remote";
    EXPECT_EQ(hub.keyOf(1), key(1));
    EXPECT_FALSE(job.isFinished());
    EXPECT_EQ(downloader->queuedDownloads().count(p), 0u) << "p has no job left";

    hub.fail(1, "Q is busy");
    ASSERT_TRUE(finishes(job));
    EXPECT_EQ(failureOf(job), "Q is busy");
    drainEvents();
    EXPECT_EQ(hub.sent(), 2);
    EXPECT_TRUE(downloader->queuedDownloads().empty());
}

// The job's next remote is not a valid key: the move fails on it, the job
// fails with the first remote's message, and its completion must take it
// off the list of the remote that failed, where it still is. A job left
// there would be asked for keys after it was destroyed.
TEST_F(ContentDownloaderTest, aJobWhoseNextRemoteIsInvalidLeavesTheFailedRemotesList)
{
    const PeerKey p = randomPeer();
    hub.serve(p);
    const QFuture<void> broken = handIn(metadata(), {key(1)}, {p, PeerKey()});
    ASSERT_TRUE(sends(1));
    hub.fail(0, "first remote failed");
    ASSERT_TRUE(finishes(broken));
    EXPECT_EQ(failureOf(broken), "first remote failed");
    drainEvents();
    EXPECT_TRUE(downloader->queuedDownloads().empty());

    const QFuture<void> next = handIn(metadata(), {key(2)}, {p});
    ASSERT_TRUE(sends(2));
    hub.answer(1, QByteArray("value"));
    ASSERT_TRUE(finishes(next));
    EXPECT_EQ(failureOf(next), QString());
}

TEST_F(ContentDownloaderTest, abortingAProjectFailsItsActiveJobsAndLateValuesStoreNothing)
{
    const PeerKey peer = randomPeer();
    hub.serve(peer);
    auto inMetadata = std::make_shared<Recording>(), inContent = std::make_shared<Recording>();
    const QFuture<void> a = handIn(metadata(), {key(1)}, {peer}, inMetadata);
    const QFuture<void> b = handIn(content(), {key(2)}, {peer}, inContent);
    ASSERT_TRUE(sends(2));

    downloader->abort(*descriptor);
    ASSERT_TRUE(finishes(a));
    ASSERT_TRUE(finishes(b));
    EXPECT_EQ(failureOf(a), "Aborted");
    EXPECT_EQ(failureOf(b), "Aborted");
    ASSERT_TRUE(pumpUntil([&] { return inMetadata->destroyed && inContent->destroyed; }));

    // The requests still run; their values reach no job.
    hub.answer(0, QByteArray("late"));
    hub.answer(1, QByteArray("late"));
    drainEvents();
    EXPECT_TRUE(inMetadata->values.empty());
    EXPECT_TRUE(inContent->values.empty());
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Download), 0u);
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Store), 0u);

    // Operations on a future that names no active job do nothing.
    const QFuture<void> stranger = a;
    downloader->addRemote(stranger, peer);
    downloader->abort(stranger);
    EXPECT_TRUE(downloader->downloadingFrom(stranger).isEmpty());

    // A job handed in afterwards runs, and tells whom it downloads from.
    const PeerKey other = randomPeer();
    hub.serve(other);
    const QFuture<void> c = handIn(metadata(), {key(3), key(4)}, {peer});
    ASSERT_TRUE(sends(4));
    downloader->addRemotes(c, {other});
    hub.answer(2, QByteArray("three"));
    ASSERT_TRUE(pumpUntil([&] { return !downloader->downloadingFrom(c).isEmpty(); }));
    EXPECT_EQ(downloader->downloadingFrom(c), List<PeerKey>{peer}) << "other has not delivered";
    hub.answer(3, QByteArray("four"));
    ASSERT_TRUE(finishes(c));
    EXPECT_EQ(failureOf(c), QString());
}

TEST(ContentDownloader, progressFractionIsTheProgressOverItsMaximum)
{
    QFutureInterface<void> job;
    job.setProgressRange(0, 100);
    job.reportStarted();
    job.setProgressValue(50);
    EXPECT_FLOAT_EQ(ContentDownloader::progressFraction(job.future()), 0.5f);
    job.reportFinished();
}

} // namespace ContentDownloaderTestLocal
