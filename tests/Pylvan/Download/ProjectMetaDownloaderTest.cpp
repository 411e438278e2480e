// The metadata downloader of a real project against the peer-server double:
// what each road of a run puts on the wire (the estimate alone, paged
// listing, listing by the decoded prefixes), that it ends with the local
// store holding exactly the peer's extra keys, the refusals of bad answers,
// the fall-back to listing for filters that do not fit, and the registry of
// runs (no store, cancellation, destruction, two runs for one peer).
#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/PeerProjectMetaSyncer.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <set>

namespace ProjectMetaDownloaderTestLocal {

using DownloadTesting::PeerServer;
using DownloadTesting::ScriptedHub;
using TestSupport::failureOf;

namespace {

// ScriptedHub records served calls under these ids: served(id) returns the calls of one procedure,
// and served() without an id returns those of all procedures, value fetches included.
const QByteArray estimateId = SynchronizationService::EstimateDifference::identifierBytes();
const QByteArray listKeysId = SynchronizationService::ListKeys::identifierBytes();
const QByteArray byPrefixId = SynchronizationService::ListKeysByPrefix::identifierBytes();

// count values made from the seed, each 40 bytes.
QList<QByteArray> values(int count, quint32 seed)
{
    // The generator is seeded, so the same count and seed give the same values on every run. A
    // test that needs two disjoint sets must pass different seeds.
    QRandomGenerator random(seed);
    QList<QByteArray> made;
    for (int i = 0; i < count; ++i) {
        QByteArray value(40, '\0');
        for (char& byte : value)
            byte = char(random.bounded(256));
        made.append(value);
    }
    return made;
}

// The set is ordered bytewise, the order in which the peer lists its keys. The paging test relies
// on this when it indexes into it for the last key of a page.
std::set<QByteArray> keysOf(const QList<QByteArray>& made)
{
    std::set<QByteArray> keys;
    for (const QByteArray& value : made)
        keys.insert(ContentAddressed::keyFor(value));
    return keys;
}

// The store is a handle taken by value: what is put here shows up in the caller's store. Each put
// is waited for before the commit, so that the commit covers all of them.
void putAll(ContentAddressed::Store store, const QList<QByteArray>& made)
{
    for (const QByteArray& value : made)
        store.put(value, false).waitForFinished();
    store.writer().commit().waitForFinished();
}

// The returned set is a copy, so one taken before a run still shows the old contents after the run
// has added keys.
std::set<QByteArray> keysIn(const ContentAddressed::Store& store)
{
    const List<QByteArray> keys = store.reader().keys();
    return std::set<QByteArray>(keys.begin(), keys.end());
}

class ProjectMetaDownloaderTest : public DescriptorFixture::DescriptorTest {
public:
    // Tests that loop over cases also call this by hand, after TearDown, to start a round with
    // fresh stores and zeroed counters. The hub and descriptor come first because the downloaders
    // are built on them, and the server needs the project's uuid. The server answers nothing until
    // a test passes it to serveFrom.
    void SetUp() override
    {
        DescriptorTest::SetUp();
        hub = std::make_unique<ScriptedHub>();
        descriptor = create();
        contentDownloader = std::make_unique<ContentDownloader>(*hub);
        meta = std::make_unique<ProjectMetaDownloader>(*hub, *contentDownloader, *descriptor);
        server = std::make_shared<PeerServer>(peer, descriptor->projectUuid(), DownloadTesting::memoryCas());
    }
    // Users go before what they use: the metadata downloader, then the content downloader, and
    // only later the descriptor and the hub. Resetting a pointer that a test has already emptied
    // does nothing, so a test may destroy the downloader itself.
    void TearDown() override
    {
        meta.reset();
        contentDownloader.reset();
        drainEvents();
        // ScriptedHub answers on the global pool. Waiting lets the answers under way finish while
        // the hub and descriptor still exist, and the second drain delivers the events those
        // answers posted.
        QThreadPool::globalInstance()->waitForDone();
        drainEvents();
        descriptor.reset();
        hub.reset();
        drainEvents();
        // The directory goes only after the descriptor that works in it, and it must go, since the
        // next SetUp creates a project at this path again.
        QDir(projectPath()).removeRecursively();
    }

    ContentAddressed::Store local() { return descriptor->store()->metadata().ciphertext(); }
    // The peer holds every local key.
    void serverHoldsLocal()
    {
        // Keys are derived from the values, so copying the values gives the peer the same keys.
        // Values put into either store afterwards are then the whole difference between the two.
        const ContentAddressed::Reader reader = local().reader();
        for (const QByteArray& key : reader.keys())
            server->store().put(reader.get(key).result(), false).waitForFinished();
        server->store().writer().commit().waitForFinished();
    }
    // Runs one download to its end. The future can finish a turn before the run leaves the
    // registry, so both are awaited; otherwise a test could go on while the run still exists. The
    // limit of 120,000 ms only guards against a hang.
    QFuture<void> run()
    {
        const QFuture<void> future = meta->download(peer);
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished() && meta->runCount() == 0; }, 120000));
        return future;
    }

    // Members are destroyed in reverse order, so this order also keeps the hub and descriptor
    // alive longer than the downloaders that refer to them.
    std::unique_ptr<ScriptedHub> hub;
    // One key for the life of the fixture: it stays the same when a test repeats TearDown and
    // SetUp.
    const PeerKey peer{PrivateKey::random().publicKey()};
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> contentDownloader;
    std::unique_ptr<ProjectMetaDownloader> meta;
    std::shared_ptr<PeerServer> server;
};

} // namespace

TEST_F(ProjectMetaDownloaderTest, equalSetsTakeOneEstimateOfTheLocalKeysAndNothingElse)
{
    hub->serveFrom(peer, server);
    serverHoldsLocal();
    // Two empty stores would be equal as well and prove nothing about the estimator.
    ASSERT_FALSE(keysIn(local()).empty());

    const QFuture<void> done = run();
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_FALSE(done.isCanceled());
    // Counts calls of every procedure, so a listing or a value fetch would show up here too.
    ASSERT_EQ(hub->served().size(), 1u);
    const auto requests = hub->servedRequests<EstimateDifferenceRequest>(estimateId);
    ASSERT_EQ(requests.size(), 1u);
    // The hash depends on direction: the sender's key comes first. Requests use the hub's key and
    // then the peer's, while answers, as in the tests below that build them by hand, use the
    // peer's key first.
    EXPECT_EQ(requests[0].uuidHash(), NetworkUuidHash::hash(hub->peerKey(), peer, descriptor->projectUuid()));
    EXPECT_EQ(requests[0].storageDomain(), QString("metadata"));
    EXPECT_EQ(requests[0].differenceEstimator().size(), 25920);
    // The estimator can be computed again after the run because nothing was fetched and the local
    // store is unchanged.
    EXPECT_EQ(requests[0].differenceEstimator(), local().reader().differenceEstimator().serialize());
}

TEST_F(ProjectMetaDownloaderTest, withoutAFilterThePeersKeysComeInPagesAndGoAsOneBatch)
{
    hub->serveFrom(peer, server);
    const QList<QByteArray> extra = values(4500, 11);
    putAll(server->store(), extra);
    // An empty filter leaves the run nothing to decode, which sends it down the listing road.
    server->filterOverride = QByteArray();
    // The peer was not given the local keys here, so its store holds just the 4,500 extras, and
    // these local keys must survive the run.
    const std::set<QByteArray> before = keysIn(local());

    const QFuture<void> done = run();
    EXPECT_EQ(failureOf(done), QString());

    const std::set<QByteArray> extraKeys = keysOf(extra);
    const std::vector<QByteArray> sorted(extraKeys.begin(), extraKeys.end());
    const auto pages = hub->servedRequests<ListKeysRequest>(listKeysId);
    ASSERT_EQ(pages.size(), 4u);
    // Each request names the last key of the page before it. With 2,000 keys a page, 4,500 keys
    // come as 2,000, 2,000 and 500, so the requests start after nothing, then after keys 1999,
    // 3999 and 4499; the fourth gets an empty page, which ends the listing.
    const QByteArray expectedAfter[] = {QByteArray(), sorted[1999], sorted[3999], sorted[4499]};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].key().key(), expectedAfter[i]);
        EXPECT_EQ(pages[i].storageDomain(), QString("metadata"));
        EXPECT_EQ(pages[i].uuidHash(), NetworkUuidHash::hash(hub->peerKey(), peer, descriptor->projectUuid()));
    }
    EXPECT_EQ(hub->served(byPrefixId).size(), 0u);
    // Each missing value fetched once; the local store now holds them too.
    EXPECT_EQ(server->values.load(), 4500);
    std::set<QByteArray> expected = before;
    expected.insert(sorted.begin(), sorted.end());
    EXPECT_EQ(keysIn(local()), expected);
}

TEST_F(ProjectMetaDownloaderTest, theFilterNamesExactlyThePeerOnlyPrefixes)
{
    for (const int d : {5, 50, 500}) {
        SCOPED_TRACE(d);
        // The framework has already run SetUp once, so each round first takes that state down.
        // Without this, the extras and call counts of one size would leak into the next.
        TearDown();
        SetUp();
        hub->serveFrom(peer, server);
        serverHoldsLocal();
        const QList<QByteArray> extra = values(d, quint32(1000 + d));
        putAll(server->store(), extra);
        const std::set<QByteArray> before = keysIn(local());

        const QFuture<void> done = run();
        EXPECT_EQ(failureOf(done), QString());

        const auto asked = hub->servedRequests<ListKeysByPrefixRequest>(byPrefixId);
        ASSERT_EQ(asked.size(), 1u);
        // Expected prefixes are worked out from the values alone, independently of the filter.
        // Both sides are compared as ordered sets because the request carries an unordered one.
        std::set<qint64> expectedPrefixes;
        for (const QByteArray& key : keysOf(extra))
            expectedPrefixes.insert(Key::prefix(key));
        const QSet<qint64>& sent = asked[0].prefixes();
        EXPECT_EQ(std::set<qint64>(sent.begin(), sent.end()), expectedPrefixes);
        EXPECT_EQ(asked[0].storageDomain(), QString("metadata"));
        EXPECT_EQ(hub->served(listKeysId).size(), 0u);
        EXPECT_EQ(server->values.load(), d);
        std::set<QByteArray> expected = before;
        for (const QByteArray& key : keysOf(extra))
            expected.insert(key);
        EXPECT_EQ(keysIn(local()), expected);
    }
}

TEST_F(ProjectMetaDownloaderTest, onlyLocalExtrasAskForNoPrefixAndFetchNothing)
{
    hub->serveFrom(peer, server);
    serverHoldsLocal();
    // This must follow serverHoldsLocal: the other way round, the 20 values would be copied to the
    // peer and the sets would be equal.
    putAll(local(), values(20, 5));

    const QFuture<void> done = run();
    EXPECT_EQ(failureOf(done), QString());
    const auto asked = hub->servedRequests<ListKeysByPrefixRequest>(byPrefixId);
    // The difference is not zero, so the run does go on to its prefix request, but the decoded
    // filter has no key on the peer's side and the request is empty.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].prefixes().isEmpty());
    EXPECT_EQ(server->values.load(), 0);
    EXPECT_EQ(hub->served(listKeysId).size(), 0u);
}

TEST_F(ProjectMetaDownloaderTest, badAnswersFailTheRunWithTheirReasons)
{
    struct Case {
        const char* name;
        std::function<void(PeerServer&)> misbehave;
        QString failure;
    };
    const QString badHash = "Incorrect project hash.";
    const QString badDomain = "Incorrect storage domain.";
    const Case cases[] = {
        {"estimate hash", [](PeerServer& s) { s.estimateFaults.wrongHash = true; }, badHash},
        {"estimate domain", [](PeerServer& s) { s.estimateFaults.wrongDomain = true; }, badDomain},
        {"prefix hash", [](PeerServer& s) { s.prefixFaults.wrongHash = true; }, badHash},
        {"prefix domain", [](PeerServer& s) { s.prefixFaults.wrongDomain = true; },
         "Key synchronization failed on an incorrect storage domain."},
        {"page hash",
         [](PeerServer& s) {
             // Without the empty filter, a difference this small would be asked for by prefix, and
             // the fault in the listing would never be reached.
             s.filterOverride = QByteArray();
             s.listFaults.wrongHash = true;
         },
         badHash},
        {"page domain",
         [](PeerServer& s) {
             s.filterOverride = QByteArray();
             s.listFaults.wrongDomain = true;
         },
         badDomain},
        {"filter of 17 bytes",
         [](PeerServer& s) {
             // The other filters in these tests are built from buckets of 16 bytes; 17 bytes is
             // one bucket and a byte over. Such a filter fails the run, whereas one with a wrong
             // number of whole buckets falls back to listing.
             s.estimateOverride = 5;
             s.filterOverride = QByteArray(17, '\1');
         },
         "The peer's invertible Bloom filter cannot be decoded."},
        {"error answer", [](PeerServer& s) { s.estimateFaults.error = "refused"; }, "refused"},
        {"pages that start over",
         [](PeerServer& s) {
             // The second request gets the first page again, whose keys are not above the key
             // asked for. The run has to stop there instead of listing forever.
             s.filterOverride = QByteArray();
             s.repeatFirstPage = true;
         },
         "The peer's key listing does not advance."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        hub->serveFrom(peer, server);
        serverHoldsLocal();
        // The peer needs something extra: with equal sets the run would end at the estimate, and
        // the later answers would never be asked for.
        putAll(server->store(), values(5, 77));
        c.misbehave(*server);
        TestSupport::LogCapture log;

        const QFuture<void> done = run();
        EXPECT_EQ(failureOf(done), c.failure);
        EXPECT_EQ(server->values.load(), 0) << "nothing fetched";
        // Converted to std::string because comparing two char pointers would compare addresses,
        // not text.
        if (c.name == std::string("pages that start over")) {
            EXPECT_TRUE(log.contains(Severity::Error, "Received key is not higher than requested minimum, weird."));
        }
    }
}

TEST_F(ProjectMetaDownloaderTest, filtersThatDoNotFitTheEstimateFallBackToListing)
{
    struct Case {
        const char* name;
        qint64 estimate;
        QByteArray filter;
    };
    QByteArray garbage(30 * 16, '\0');
    // Fills the 480 bytes as 120 words of 4 bytes, from a fixed seed, so the filter is the same on
    // every run.
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32*>(garbage.data()), garbage.size() / 4);
    // Each case breaks one condition. The estimate of 20,000 comes with exactly the bucket count
    // for that size, so only the size of the estimate can rule it out; the last case pairs a small
    // estimate with random contents, so that decoding is what fails.
    const Case cases[] = {
        {"too few buckets for the estimate", 50, QByteArray(30 * 16, '\0')},
        {"too many buckets", 5, QByteArray(31 * 16, '\0')},
        {"negative estimate", -3, QByteArray(30 * 16, '\0')},
        {"absurd estimate", qint64(1) << 40, QByteArray(30 * 16, '\0')},
        {"estimate above what filters are sent for", 20000,
         QByteArray(InvertibleBloomFilter::numBuckets(20000) * 16, '\0')},
        {"filter that does not peel", 5, garbage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        hub->serveFrom(peer, server);
        serverHoldsLocal();
        const QList<QByteArray> extra = values(30, 9);
        putAll(server->store(), extra);
        server->estimateOverride = c.estimate;
        server->filterOverride = c.filter;
        const std::set<QByteArray> before = keysIn(local());

        const QFuture<void> done = run();
        EXPECT_EQ(failureOf(done), QString());
        EXPECT_EQ(hub->served(byPrefixId).size(), 0u);
        // The peer's keys fit on one page, so the listing takes two requests: the full page and
        // the empty one that ends it.
        EXPECT_EQ(hub->served(listKeysId).size(), 2u);
        EXPECT_EQ(server->values.load(), 30);
        std::set<QByteArray> expected = before;
        for (const QByteArray& key : keysOf(extra))
            expected.insert(key);
        EXPECT_EQ(keysIn(local()), expected);
    }
}

TEST_F(ProjectMetaDownloaderTest, keysThatAreNot32BytesLongAreDropped)
{
    // Both roads receive keys from the peer, by prefix and by page, so both have to filter them.
    for (const bool listing : {false, true}) {
        SCOPED_TRACE(listing);
        TearDown();
        SetUp();
        hub->serveFrom(peer, server);
        serverHoldsLocal();
        putAll(server->store(), values(8, 21));
        if (listing)
            server->filterOverride = QByteArray();
        (listing ? server->listFaults : server->prefixFaults).shortKeys = true;
        TestSupport::LogCapture log;

        const QFuture<void> done = run();
        EXPECT_EQ(failureOf(done), QString());
        // The malformed keys neither fail the run nor displace good ones: all 8 real values are
        // still fetched.
        EXPECT_EQ(server->values.load(), 8);
        for (const QByteArray& key : keysIn(local()))
            EXPECT_EQ(key.size(), 32);
        EXPECT_TRUE(log.contains(Severity::Warning, "not 32 bytes long"));
    }
}

TEST_F(ProjectMetaDownloaderTest, aProjectWithoutAStoreFailsAtOnceAndTheRunGoesLater)
{
    const PrivateKey owner = PrivateKey::random();
    AccessControl list(owner);
    const UnencryptedInvitation made =
        list.emailInvitation("owner", "project", AccessControlListRole::Participant, "someone@example.org", owner);
    const ProjectInvitation invitation(made.accessControlListMember(), PeerKey(PrivateKey::random().publicKey()),
                                       deviceKey(), PrivateKey(ByteArray(made.unencryptedInvitationKey())));
    // The old descriptor goes before its directory is removed, so that the new one, made from an
    // invitation at the same path, finds no store there.
    descriptor.reset();
    QDir(projectPath()).removeRecursively();
    descriptor = std::make_unique<ProjectDescriptor>(invitation, projectPath(), cleanupPath(), _factory, _template,
                                                     _hub, projectsDir(), _settings, _realms, _eventLog);
    ASSERT_FALSE(descriptor->store());
    ProjectMetaDownloader storeless(*hub, *contentDownloader, *descriptor);
    // The peer is reachable and ready to answer, so the empty record at the end shows that the run
    // never asked, not that it could not.
    hub->serveFrom(peer, server);

    const QFuture<void> failed = storeless.download(peer);
    // Checked without pumping events: the failure is already in the future when download returns.
    EXPECT_TRUE(failed.isFinished());
    EXPECT_EQ(failureOf(failed), QString("Could not get the project store pointer."));
    EXPECT_EQ(storeless.runCount(), 1u) << "removed on a later turn";
    EXPECT_TRUE(pumpUntil([&] { return storeless.runCount() == 0; }));
    EXPECT_TRUE(hub->served().empty());
}

TEST_F(ProjectMetaDownloaderTest, twoRunsForOnePeerAreIndependentAndEachGoesWhenItsFutureFinished)
{
    // No server double is attached, so calls stay open in the hub, numbered in the order sent: 0
    // for the first run, 1 for the second.
    hub->serve(peer);
    const QFuture<void> first = meta->download(peer);
    const QFuture<void> second = meta->download(peer);
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 2; }));
    EXPECT_EQ(meta->runCount(), 2u);
    const QByteArray hash = NetworkUuidHash::hash(peer, hub->peerKey(), descriptor->projectUuid());
    // An estimate of 0 ends a run successfully with no further call, so a single answer is enough
    // to finish it.
    const QByteArray nothingToDo = RPC::Payload<EstimateDifferenceResult>::encode(
        EstimateDifferenceResult(hash, 0, QByteArray(), "metadata"));

    // Answering the second call first shows that neither run waits for the other.
    hub->answer(1, nothingToDo);
    ASSERT_TRUE(pumpUntil([&] { return second.isFinished() && meta->runCount() == 1; }));
    EXPECT_EQ(failureOf(second), QString());
    EXPECT_FALSE(first.isFinished());

    // Cancelled while waiting: the run stays until the answer comes.
    QFuture<void>(first).cancel();
    // Gives the cancelled run the chance to leave the registry, which it must not do while its
    // call is open.
    drainEvents();
    EXPECT_EQ(meta->runCount(), 1u);
    hub->answer(0, nothingToDo);
    ASSERT_TRUE(pumpUntil([&] { return first.isFinished() && meta->runCount() == 0; }));
    EXPECT_TRUE(first.isCanceled());
}

TEST_F(ProjectMetaDownloaderTest, destroyingTheDownloaderFailsItsRunningRuns)
{
    hub->serve(peer);
    const QFuture<void> running = meta->download(peer);
    // Destroying the downloader before the request is out would not test a run that is waiting for
    // its answer.
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 1; }));
    meta.reset();
    // No events are pumped in between: the future has to be finished by the time the destructor
    // returns, or a caller could wait on it forever.
    ASSERT_TRUE(running.isFinished());
    EXPECT_EQ(failureOf(running), QString("The promise was destroyed before it finished."));
    // The late answer reaches nobody.
    hub->answer(0, RPC::Payload<EstimateDifferenceResult>::encode(EstimateDifferenceResult(
                      NetworkUuidHash::hash(peer, hub->peerKey(), descriptor->projectUuid()), 0, {}, "metadata")));
    // Anything the late answer queued is delivered now, while the test still runs, and must not
    // touch the destroyed run.
    drainEvents();
}

} // namespace ProjectMetaDownloaderTestLocal
