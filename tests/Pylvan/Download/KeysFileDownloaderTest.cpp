// A version's key list paged in from peers with DeltaIterate (peer-server
// doubles answering through the hub double), and the value download of a
// committed list: what each request carries, which peer's pages end up in
// the file, the refusals and aborts with no temporary file left, and the
// one ciphertext batch of the missing values.
#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/KeysFileDownloader.h"
#include "Pylvan/Download/ProjectContentDownloader.h"
#include "Pylvan/Project/JoinFixture.h"
#include "Pylvan/Project/KeysFile.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QRandomGenerator>

#include <memory>
#include <set>
#include <vector>

namespace KeysFileDownloaderTestLocal {

namespace {

using DownloadTesting::PeerServer;
using TestSupport::failureOf;

const QByteArray keysFileDeltaId = QByteArray::fromHex("1599b8c4fd00cc9fd644d10a2529a7f4");

// The same count, seed and size give the same keys, so a failing run can be repeated, and
// different seeds keep the lists of two peers apart. Only the short-key case changes the size, to
// 31 bytes, which makes writing the key file fail.
List<QByteArray> keysFileRandomKeys(int count, quint32 seed, int size = 32)
{
    QRandomGenerator random(seed);
    List<QByteArray> keys;
    for (int i = 0; i < count; ++i) {
        QByteArray key(size, '\0');
        for (char& byte : key)
            byte = char(random.bounded(256));
        keys.append(key);
    }
    return keys;
}

// Sets up a real project with its store, and a ProjectContentDownloader that talks to two peer
// servers through the scripted hub. A server takes part only after a test passes it to serveFrom,
// so a test first sets its deltaIterate, connects it and then calls run.
class KeysFileDownloaderTest : public DescriptorFixture::JoinTest {
public:
    void SetUp() override
    {
        JoinTest::SetUp();
        descriptor = create();
        // The store may still be null or loading after create(), and the setup below reads the
        // project's head version, so it waits for the Loaded state.
        ASSERT_TRUE(DescriptorFixture::waitUntil(
            [&] { return descriptor->store() && descriptor->store()->state() == ProjectStore::Loaded; }));
        hub = std::make_unique<DownloadTesting::ScriptedHub>();
        contentDownloader = std::make_unique<ContentDownloader>(*hub);
        downloader = std::make_unique<ProjectContentDownloader>(*hub, *contentDownloader, *descriptor, settings);
        version = descriptor->project()->headVersion();
        first = std::make_shared<PeerServer>(peer1, descriptor->projectUuid(), DownloadTesting::memoryCas());
        second = std::make_shared<PeerServer>(peer2, descriptor->projectUuid(), DownloadTesting::memoryCas());
    }
    void TearDown() override
    {
        // Users go before what they use: the listing was built on the downloader, and the
        // downloader on the content downloader, the hub and the descriptor. The first drainEvents
        // lets work left by the downloaders run while hub and descriptor still exist; the second
        // handles what their own destruction queued. The project directory goes last, because some
        // tests call TearDown and SetUp again for each row and need to begin without the files of
        // the row before.
        listing.reset();
        downloader.reset();
        contentDownloader.reset();
        drainEvents();
        descriptor.reset();
        hub.reset();
        drainEvents();
        QDir(projectPath()).removeRecursively();
    }

    // Runs one listing to its end. The future is taken before start(), so a listing that fails at
    // once is still observed. The wait is only an EXPECT, so after a timeout the returned future
    // may be unfinished. The downloader stays in a member and outlives the call; on a second run
    // the new one is built before the assignment destroys the old.
    QFuture<void> run(const List<PeerKey>& peers)
    {
        listing = std::make_unique<ProjectContentDownloader::KeysFileDownloader>(*downloader, version, peers);
        const QFuture<void> future = listing->future();
        listing->start();
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future;
    }

    // Without a committed file the result is empty, so comparing it with a non-empty expected set
    // also proves the commit. The std::set makes the comparison independent of the order in which
    // keys were paged or stored.
    std::set<QByteArray> committedKeys()
    {
        const std::unique_ptr<KeysFile> file = descriptor->store()->keysFileForVersion(version->versionId());
        if (!file || !file->exists())
            return {};
        Set<QByteArray> keys;
        file->readAllKeys(keys);
        return std::set<QByteArray>(keys.begin(), keys.end());
    }
    bool committed()
    {
        const std::unique_ptr<KeysFile> file = descriptor->store()->keysFileForVersion(version->versionId());
        return file && file->exists();
    }
    // Every file under "versionKeyLists".
    QStringList keyListFiles() const
    {
        QStringList files;
        // Hidden files are included so that a temporary file with a dot name would be counted as
        // well.
        QDirIterator it(QDir(projectPath()).filePath("versionKeyLists"), QDir::Files | QDir::Hidden);
        while (it.hasNext())
            files.append(it.next());
        return files;
    }

    // Records every DeltaIterate request a server gets.
    struct Seen {
        // The mutex covers the server's writes only; tests read the requests without it, once
        // run() has returned.
        QMutex mutex;
        std::vector<DeltaIterator> requests;
    };
    std::function<void(const DeltaIterator&)> recorder(std::shared_ptr<Seen> seen)
    {
        // The record is captured by shared pointer, because the callback lives in a fixture member
        // and outlasts the test body's own reference.
        return [seen](const DeltaIterator& request) {
            QMutexLocker lock(&seen->mutex);
            seen->requests.push_back(request);
        };
    }

    // The peer keys are made once per fixture object, so they stay the same when a test repeats
    // SetUp.
    const PeerKey peer1{PrivateKey::random().publicKey()};
    const PeerKey peer2{PrivateKey::random().publicKey()};
    Settings::FromMap settings{{}};
    // Members are destroyed in reverse order, so the hub declared here outlives the descriptor and
    // the downloaders even if TearDown has not reset them.
    std::unique_ptr<DownloadTesting::ScriptedHub> hub;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> contentDownloader;
    std::unique_ptr<ProjectContentDownloader> downloader;
    std::unique_ptr<ProjectContentDownloader::KeysFileDownloader> listing;
    ProjectVersionPtr version;
    std::shared_ptr<PeerServer> first;
    std::shared_ptr<PeerServer> second;
};

} // namespace

TEST_F(KeysFileDownloaderTest, theListComesOnlyFromThePeerThatServesIt)
{
    first->deltaIterate = [](const PeerKey&, const DeltaIterator&) { return DeltaIteratorResult(); };
    // At 1024 keys a page, 2058 keys make pages of 1024, 1024 and 10. The reply that ends the
    // listing takes a fourth request.
    const List<QByteArray> keys = keysFileRandomKeys(2058, 1);
    auto seen = std::make_shared<Seen>();
    second->deltaIterate = PeerServer::pagesOf(keys, 1024, recorder(seen));
    hub->serveFrom(peer1, first);
    hub->serveFrom(peer2, second);

    const QFuture<void> done = run({peer1, peer2});
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_EQ(committedKeys(), std::set<QByteArray>(keys.begin(), keys.end()));
    EXPECT_EQ(first->deltas.load(), 1);
    // Three pages and the id-only end.
    ASSERT_EQ(seen->requests.size(), 4u);
    // The opening request names the version and has no iterator id yet. The reply assigns one, and
    // the later requests carry that id in place of the version.
    EXPECT_EQ(seen->requests[0].versionId(), version->versionId());
    EXPECT_EQ(seen->requests[0].type(), DeltaType::Diff);
    EXPECT_TRUE(seen->requests[0].iteratorId().isEmpty());
    EXPECT_EQ(seen->requests[0].uuidHash(), NetworkUuidHash::hash(hub->peerKey(), peer2, descriptor->projectUuid()));
    for (std::size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen->requests[i].versionId().isEmpty());
        EXPECT_EQ(seen->requests[i].iteratorId(), QByteArray("listing-1"));
        EXPECT_EQ(seen->requests[i].type(), DeltaType::Full);
    }
    // The committed list alone; no temporary file.
    EXPECT_EQ(keyListFiles().size(), 1);
}

TEST_F(KeysFileDownloaderTest, aPeerFailingMidwayLeavesNothingAndTheNextStartsAfresh)
{
    // These keys fill exactly two pages, so the third request, which throws, is the one that would
    // have brought the end. The first peer has thus delivered every key, yet without the end none
    // of them may be committed.
    const List<QByteArray> partial = keysFileRandomKeys(2048, 2);
    auto failing = std::make_shared<std::atomic<int>>(0);
    const PeerServer::DeltaAnswer pages = PeerServer::pagesOf(partial, 1024);
    first->deltaIterate = [pages, failing](const PeerKey& client, const DeltaIterator& request) {
        if (++*failing == 3)
            throw RuntimeException(QStringLiteral("connection lost"), {}, HERE);
        return pages(client, request);
    };
    const List<QByteArray> keys = keysFileRandomKeys(1500, 3);
    auto seen = std::make_shared<Seen>();
    second->deltaIterate = PeerServer::pagesOf(keys, 1024, recorder(seen));
    hub->serveFrom(peer1, first);
    hub->serveFrom(peer2, second);

    const QFuture<void> done = run({peer1, peer2});
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_EQ(committedKeys(), std::set<QByteArray>(keys.begin(), keys.end()));
    // The second peer's first request must name the version again, since an iterator id from the
    // failed peer would mean nothing to it.
    ASSERT_FALSE(seen->requests.empty());
    EXPECT_EQ(seen->requests[0].versionId(), version->versionId());
    EXPECT_EQ(keyListFiles().size(), 1);
}

TEST_F(KeysFileDownloaderTest, refusalsFailTheListingAndLeaveNoFile)
{
    // The answers are made by a factory, so any call counter starts afresh with its row. A
    // secondAsked of 0 means the refusal ends the whole listing without trying the next peer; 1
    // means the listing moved on and found nothing there either.
    struct Case {
        const char* name;
        std::function<PeerServer::DeltaAnswer()> answers;
        QString message;
        int secondAsked;
    };
    const std::vector<Case> cases = {
        {"a short key", [] { return PeerServer::pagesOf(keysFileRandomKeys(10, 4, 31), 1024); },
         "Writing to the KeysFile failed.", 0},
        {"a changing iterator id",
         [] {
             // The first call replies as id1 and the second as id2, so the second page does not
             // match the listing already open. Seeds 11 and 12 give each page a different key, so
             // the refusal cannot come from a repeated page.
             auto calls = std::make_shared<std::atomic<int>>(0);
             return PeerServer::DeltaAnswer([calls](const PeerKey&, const DeltaIterator&) {
                 const int call = ++*calls;
                 return DeltaIteratorResult(QByteArray("id") + QByteArray::number(call),
                                            Set<QByteArray>{keysFileRandomKeys(1, quint32(10 + call)).first()});
             });
         },
         "Iterator id mismatch.", 0},
        {"nobody serves the list", [] { return PeerServer::DeltaAnswer(); }, "Version keys could not be downloaded.",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each row first takes that state down and
        // then builds its own project and servers.
        TearDown();
        SetUp();
        first->deltaIterate = c.answers();
        second->deltaIterate = PeerServer::pagesOf(keysFileRandomKeys(5, 5), 1024);
        // An empty function marks the row where nobody serves the list. Only there must the second
        // peer give an empty result, or its five keys would be committed.
        if (!first->deltaIterate)
            second->deltaIterate = [](const PeerKey&, const DeltaIterator&) { return DeltaIteratorResult(); };
        hub->serveFrom(peer1, first);
        hub->serveFrom(peer2, second);
        const QFuture<void> done = run({peer1, peer2});
        EXPECT_EQ(failureOf(done), c.message);
        EXPECT_EQ(second->deltas.load(), c.secondAsked);
        EXPECT_FALSE(committed());
        EXPECT_TRUE(keyListFiles().isEmpty()) << keyListFiles().join(", ").toStdString();
    }
}

TEST_F(KeysFileDownloaderTest, withoutAConnectedPeerNothingIsAsked)
{
    // Neither server was passed to serveFrom, so both peers are unconnected. The listing fails
    // with the same message as when nobody serves the list, and no request goes out.
    const QFuture<void> done = run({peer1, peer2});
    EXPECT_EQ(failureOf(done), "Version keys could not be downloaded.");
    EXPECT_EQ(hub->sent(), 0);
    EXPECT_TRUE(hub->served().empty());
}

TEST_F(KeysFileDownloaderTest, endlessOrOversizedPagesMoveToTheNextPeer)
{
    for (const bool oversized : {false, true}) {
        SCOPED_TRACE(oversized);
        TearDown();
        SetUp();
        const Set<QByteArray> page = [&] {
            // The bound is 1024 keys a page, so 1025 is the smallest page that breaks it. The
            // other round uses three keys, well within the bound, so only the repetition can be at
            // fault.
            const List<QByteArray> made = keysFileRandomKeys(oversized ? 1025 : 3, 6);
            return Set<QByteArray>(made.begin(), made.end());
        }();
        // The same page for ever, or one page beyond the bound.
        first->deltaIterate = [page](const PeerKey&, const DeltaIterator&) {
            return DeltaIteratorResult(QByteArray("same"), page);
        };
        const List<QByteArray> keys = keysFileRandomKeys(7, 7);
        second->deltaIterate = PeerServer::pagesOf(keys, 1024);
        hub->serveFrom(peer1, first);
        hub->serveFrom(peer2, second);
        const QFuture<void> done = run({peer1, peer2});
        EXPECT_EQ(failureOf(done), QString());
        // A repeated page can be noticed on the second reply at the earliest, hence the limit of
        // two. Unlike a changed iterator id, both faults let the next peer serve the list, and the
        // committed keys must be that peer's alone.
        EXPECT_LE(first->deltas.load(), 2);
        EXPECT_EQ(committedKeys(), std::set<QByteArray>(keys.begin(), keys.end()));
    }
}

TEST_F(KeysFileDownloaderTest, aListingDestroyedMidwayAbortsAndLeavesNoTemporaryFile)
{
    // The second page never comes back.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const PeerServer::DeltaAnswer pages = PeerServer::pagesOf(keysFileRandomKeys(3000, 8), 1024);
    // Here serve is used without a server, so requests stay open until the test answers them by
    // number. The listing is built by hand below because run() would wait for an end that never
    // comes.
    hub->serve(peer1);
    listing = std::make_unique<ProjectContentDownloader::KeysFileDownloader>(*downloader, version, List<PeerKey>{peer1});
    const QFuture<void> future = listing->future();
    listing->start();
    ASSERT_EQ(hub->sent(), 1);
    // Answer the first page by hand; the second stays open.
    hub->answer(0, RPC::Payload<DeltaIteratorResult>::encode(
                       pages(peer1, RPC::Payload<DeltaIterator>::decode(hub->payloadOf(0)))));
    // A second request proves that the first page was taken in: 3000 keys do not fit in one page
    // of 1024. The temporary file is looked for only after that.
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 2; }));
    EXPECT_EQ(keyListFiles().size(), 1) << "the temporary file";
    // Destroying the listing with a request still open must both finish its future and remove the
    // file.
    listing.reset();
    EXPECT_EQ(failureOf(future), "Abort");
    EXPECT_TRUE(keyListFiles().isEmpty());
    // The late answer reaches nobody.
    hub->answer(1, RPC::Payload<DeltaIteratorResult>::encode(DeltaIteratorResult(QByteArray("listing-1"), {})));
    // Gives the late answer the chance to be delivered; a callback still tied to the destroyed
    // listing would run here.
    drainEvents();
    EXPECT_TRUE(keyListFiles().isEmpty());
}

TEST_F(KeysFileDownloaderTest, anExistingListIsNotListedAgain)
{
    const List<QByteArray> keys = keysFileRandomKeys(3, 9);
    first->deltaIterate = PeerServer::pagesOf(keys, 1024);
    hub->serveFrom(peer1, first);
    ASSERT_EQ(failureOf(run({peer1})), QString());
    const QString name = descriptor->store()->keysFileForVersion(version->versionId())->fileName();
    // The peer is connected and would serve the same keys again, so the refusal comes from the
    // file already committed, whose name the message carries.
    EXPECT_EQ(failureOf(run({peer1})), QStringLiteral("KeysFile already exists at '%1'.").arg(name));
    EXPECT_EQ(committedKeys(), std::set<QByteArray>(keys.begin(), keys.end()));
}

namespace {

// A device that joins as a Facilitator: it holds the project's metadata but
// not its content key, so every version comes through its key list.
class EncryptedVersionDownloadTest : public DescriptorFixture::JoinTest {
public:
    void SetUp() override
    {
        JoinTest::SetUp();
        createInviter();
        descriptor = fromInvitation(invite(AccessControlListRole::Facilitator, PeerKey(PrivateKey::random().publicKey())));
        ASSERT_TRUE(descriptor->acceptAllInvitations());
        admitAnswer(*descriptor);
        const JoinKit kit = _inviter->project()->createJoinKit(self());
        const Set<DeviceHead> heads = _inviter->deviceHeads();
        headId = _inviter->project()->headVersion()->versionId();
        // The join kit, the device heads and the head's id are taken while the inviter still
        // exists. It is then closed before its store directory is copied, so the copy is not made
        // from a store in use.
        _inviter.reset();
        ASSERT_TRUE(DescriptorFixture::copyRecursively(QDir(inviterPath()).filePath("store"),
                                                       QDir(projectPath()).filePath("store")));
        deliver(*descriptor, kit, heads);
        ASSERT_EQ(descriptor->state(), ProjectDescriptor::Joining);
        // The tests depend on this: with a content key the versions would not have to come through
        // their key lists.
        ASSERT_FALSE(descriptor->store()->contentKey());
        hub = std::make_unique<DownloadTesting::ScriptedHub>();
        contentDownloader = std::make_unique<ContentDownloader>(*hub);
        downloader = std::make_unique<ProjectContentDownloader>(*hub, *contentDownloader, *descriptor, settings);
        server = std::make_shared<PeerServer>(peer, descriptor->projectUuid(), DownloadTesting::memoryCas());
    }
    void TearDown() override
    {
        downloader.reset();
        contentDownloader.reset();
        drainEvents();
        descriptor.reset();
        hub.reset();
        drainEvents();
    }

    const PeerKey peer{PrivateKey::random().publicKey()};
    Settings::FromMap settings{{}};
    std::unique_ptr<DownloadTesting::ScriptedHub> hub;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> contentDownloader;
    std::unique_ptr<ProjectContentDownloader> downloader;
    std::shared_ptr<PeerServer> server;
    QByteArray headId;
};

} // namespace

TEST_F(EncryptedVersionDownloadTest, theMissingValuesOfEachListComeAsOneBatch)
{
    List<QByteArray> keys;
    for (int i = 0; i < 30; ++i) {
        const QByteArray value = QByteArray("encrypted value ") + QByteArray::number(i);
        server->store().put(value, false).waitForFinished();
        keys.append(ContentAddressed::keyFor(value));
    }
    // The values are committed before the server is connected, so that the look-ups answering the
    // hub's requests find them.
    server->store().writer().commit().waitForFinished();
    // Every version lists the same keys: only the first misses any.
    server->deltaIterate = PeerServer::pagesOf(keys, 1024);
    // Value requests are held for the test to answer, while key list requests go straight to the
    // server. In these tests hub->sent() therefore counts value requests only.
    hub->held.insert(SynchronizationService2::GetValue::identifierBytes());
    hub->serveFrom(peer, server);

    const ProjectVersionPtr head = descriptor->store()->getVersionById(headId);
    ASSERT_TRUE(head);
    const QFuture<void> done = downloader->downloadHead(head, {peer});
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() > 0; }));
    hub->answer(0, server->store().get(hub->keyOf(0)).result());
    // The version's entry follows the batch, named after the version.
    const QString subject = QStringLiteral("Encrypted version ") + toBase64Url(headId).left(8);
    EXPECT_TRUE(pumpUntil([&] { return downloader->versionProgressFuture().progressText() == subject; }))
        << downloader->versionProgressFuture().progressText().toStdString();
    int answered = 1;
    // Answers the requests in the order sent, waiting for each one to exist first, so the loop
    // does not depend on how many are open at once. The count starts at 1 because request 0 was
    // answered above.
    while (answered < 30) {
        ASSERT_TRUE(pumpUntil([&] { return hub->sent() > answered; }));
        hub->answer(answered, server->store().get(hub->keyOf(answered)).result());
        ++answered;
    }
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    // Exactly one request for each value: a later version asking again for keys the first already
    // fetched would raise the count.
    EXPECT_EQ(hub->sent(), 30);
    ContentAddressed::Store local = descriptor->store()->content(false).ciphertext();
    for (const QByteArray& key : keys)
        EXPECT_TRUE(local.has(key).result());
    // One list per version, each asked once, all committed.
    EXPECT_GE(server->deltas.load(), 2 * 2);
}

TEST_F(EncryptedVersionDownloadTest, aListWithEveryValuePresentStartsNoBatch)
{
    List<QByteArray> keys;
    ContentAddressed::Store local = descriptor->store()->content(false).ciphertext();
    for (int i = 0; i < 5; ++i) {
        const QByteArray value = QByteArray("present ") + QByteArray::number(i);
        local.put(value, false).waitForFinished();
        keys.append(ContentAddressed::keyFor(value));
    }
    local.writer().commit().waitForFinished();
    // Pages of two split the five keys into 2, 2 and 1, so the check for missing values covers a
    // list put together from several pages.
    server->deltaIterate = PeerServer::pagesOf(keys, 2);
    // Holding value requests makes a mistake visible: one sent by error would be counted and never
    // answered, so the download would not finish.
    hub->held.insert(SynchronizationService2::GetValue::identifierBytes());
    hub->serveFrom(peer, server);
    const QFuture<void> done = downloader->downloadHead(descriptor->store()->getVersionById(headId), {peer});
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_EQ(hub->sent(), 0);
}

} // namespace KeysFileDownloaderTestLocal
