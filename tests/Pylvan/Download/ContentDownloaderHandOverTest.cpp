// What the content downloader does with a value once its request ended:
// every job waiting for it stores it, every job on the store then learns how
// the stored value relates to it, and a store that fails after its job was
// aborted reaches only jobs still running (run under AddressSanitizer: a call
// into the destroyed job is a use after free).
#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ContentDownloaderHandOverTestLocal {

using DownloadTesting::Recording;
using DownloadTesting::RecordingJob;
using DownloadTesting::ScriptedHub;
using TestSupport::failureOf;

namespace {

QByteArray key(char n)
{
    return QByteArray(32, n);
}

class ContentDownloaderHandOverTest : public DescriptorFixture::DescriptorTest {
public:
    void SetUp() override
    {
        DescriptorTest::SetUp();
        hub.serve(peer);
        descriptor = create();
        downloader = std::make_unique<ContentDownloader>(hub);
    }
    void TearDown() override
    {
        downloader.reset();
        drainEvents();
        descriptor.reset();
    }

    ProjectStoreType metadata() { return ProjectStoreType(descriptor.get(), ProjectStoreType::Metadata); }

    QFuture<void> handIn(const List<QByteArray>& keys, const std::shared_ptr<Recording>& recording)
    {
        return downloader->handIn(std::make_unique<RecordingJob>(metadata(), keys, List<PeerKey>{peer}, recording));
    }
    int callFor(const QByteArray& wanted) const
    {
        for (int call = 0; call < hub.sent(); ++call)
            if (hub.keyOf(call) == wanted)
                return call;
        return -1;
    }
    static std::shared_ptr<Recording> holding()
    {
        auto recording = std::make_shared<Recording>();
        recording->holdStores = true;
        return recording;
    }
    // The relations the job was told for the key, in order.
    static std::vector<ContentSync::SyncRelation> told(const Recording& recording, const QByteArray& wanted)
    {
        std::vector<ContentSync::SyncRelation> relations;
        for (const Recording::Stored& stored : recording.stored)
            if (stored.key == wanted)
                relations.push_back(stored.relation);
        return relations;
    }

    PeerKey peer{PrivateKey::random().publicKey()};
    ScriptedHub hub;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> downloader;
};

using Relations = std::vector<ContentSync::SyncRelation>;

} // namespace

// A and B wait for K, C has asked for other keys only. Each keeps a key
// that is never answered, so that all three stay running.
TEST_F(ContentDownloaderHandOverTest, eachStoreOfAValueTellsEveryJobOnTheStoreHowItRelates)
{
    const QByteArray k = key('K');
    auto a = holding(), b = holding(), c = holding();
    const QFuture<void> jobA = handIn({k, key('a')}, a);
    const QFuture<void> jobB = handIn({k, key('b')}, b);
    const QFuture<void> jobC = handIn({key('c')}, c);
    ASSERT_TRUE(pumpUntil([&] { return hub.sent() == 4; }));
    drainEvents();
    EXPECT_EQ(hub.sent(), 4) << "K is asked for once";

    hub.answer(callFor(k), QByteArray("the value"));
    ASSERT_TRUE(pumpUntil([&] { return a->heldStores.size() == 1 && b->heldStores.size() == 1; }));
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Store), 2u);

    // A's store ends first.
    a->heldStores[0].setResult();
    ASSERT_TRUE(pumpUntil([&] { return !told(*c, k).empty(); }));
    EXPECT_EQ(told(*a, k), Relations{ContentSync::Self});
    EXPECT_EQ(told(*b, k), Relations{ContentSync::Requested});
    EXPECT_EQ(told(*c, k), Relations{ContentSync::Unrelated});

    // B's ends later: the key is no longer requested.
    b->heldStores[0].setResult();
    ASSERT_TRUE(pumpUntil([&] { return told(*c, k).size() == 2; }));
    EXPECT_EQ(told(*a, k), (Relations{ContentSync::Self, ContentSync::Unrelated}));
    EXPECT_EQ(told(*b, k), (Relations{ContentSync::Requested, ContentSync::Self}));
    EXPECT_EQ(told(*c, k), (Relations{ContentSync::Unrelated, ContentSync::Unrelated}));
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Store), 0u);
    for (const QFuture<void>& job : {jobA, jobB, jobC})
        EXPECT_FALSE(job.isFinished());
}

// A is aborted and destroyed while its store runs; the store then fails.
// Only B, still waiting for the key, hears of it: it is handed the value
// again. A job whose storeValue throws fails alone.
TEST_F(ContentDownloaderHandOverTest, aStoreThatFailsAfterItsJobWasAbortedReachesOnlyJobsStillRunning)
{
    const QByteArray k = key('K');
    auto a = holding(), b = holding();
    const QFuture<void> jobA = handIn({k}, a);
    const QFuture<void> jobB = handIn({k}, b);
    ASSERT_TRUE(pumpUntil([&] { return hub.sent() == 1 && jobB.isStarted(); }));
    drainEvents();
    hub.answer(0, QByteArray("the value"));
    ASSERT_TRUE(pumpUntil([&] { return a->heldStores.size() == 1 && b->heldStores.size() == 1; }));

    downloader->abort(jobA);
    ASSERT_TRUE(pumpUntil([&] { return a->destroyed; }));
    EXPECT_EQ(failureOf(jobA), "Aborted");

    a->heldStores[0].setException(RuntimeException("store broke", {}, HERE));
    ASSERT_TRUE(pumpUntil([&] { return b->heldStores.size() == 2; })) << "B is given the value again";
    EXPECT_EQ(a->values.size(), 1u);
    EXPECT_FALSE(jobB.isFinished());

    // B's first store fails too: B fails with its message.
    b->heldStores[0].setException(RuntimeException("B's store broke", {}, HERE));
    ASSERT_TRUE(pumpUntil([&] { return jobB.isFinished(); }));
    EXPECT_EQ(failureOf(jobB), "B's store broke");
    b->heldStores[1].setResult();
    drainEvents();
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Store), 0u);

    // Of two jobs waiting for a key, the one whose storeValue throws fails;
    // the other stores the value.
    auto thrower = std::make_shared<Recording>(), keeper = std::make_shared<Recording>();
    thrower->throwOnStore = QStringLiteral("cannot take it");
    const QFuture<void> failing = handIn({key('L')}, thrower);
    const QFuture<void> keeping = handIn({key('L')}, keeper);
    ASSERT_TRUE(pumpUntil([&] { return callFor(key('L')) >= 0 && keeping.isStarted(); }));
    drainEvents();
    hub.answer(callFor(key('L')), QByteArray("L"));
    ASSERT_TRUE(pumpUntil([&] { return failing.isFinished() && keeping.isFinished(); }));
    EXPECT_EQ(failureOf(failing), "cannot take it");
    EXPECT_EQ(failureOf(keeping), QString());
    EXPECT_EQ(keeper->values.size(), 1u);
}

// A job aborted while its store runs, whose store then fails with no other
// job waiting: nothing is handed over, the request entry goes, and a later
// job asking for the key gets a request of its own.
TEST_F(ContentDownloaderHandOverTest, aLoneAbortedJobsFailedStoreLeavesTheKeyFreeForLaterJobs)
{
    const QByteArray k = key('K');
    auto a = holding();
    const QFuture<void> jobA = handIn({k}, a);
    ASSERT_TRUE(pumpUntil([&] { return hub.sent() == 1; }));
    hub.answer(0, QByteArray("v"));
    ASSERT_TRUE(pumpUntil([&] { return a->heldStores.size() == 1; }));
    downloader->abort(jobA);
    ASSERT_TRUE(pumpUntil([&] { return a->destroyed; }));
    // The store's promise goes away unfinished.
    a->heldStores.clear();
    drainEvents();
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Store), 0u);

    auto later = std::make_shared<Recording>();
    const QFuture<void> next = handIn({k}, later);
    ASSERT_TRUE(pumpUntil([&] { return hub.sent() == 2; }));
    hub.answer(1, QByteArray("v"));
    ASSERT_TRUE(pumpUntil([&] { return next.isFinished(); }));
    EXPECT_EQ(failureOf(next), QString());
    EXPECT_EQ(a->values.size(), 1u);
}

} // namespace ContentDownloaderHandOverTestLocal
