// A whole pull between two devices of this process on the loopback network:
// device A, a real project over Dara stores with a tree in three versions,
// invites device B; B joins with the content key, pulls A's metadata with the
// metadata downloader and then A's head with the project content downloader
// (the history from the resume file, the missing files through the merkle
// buffer). B must end with A's three versions and every file byte for byte,
// read back through the versions' trees, and no content fetched twice.
#include "Support/ChildApplication.h"
#include "Support/ContentServing.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ProjectContentDownloader.h"
#include "Pylvan/Download/UnifiedHeadIterator.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/JoinFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Support/ChildProcess.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <map>
#include <set>
#include <memory>

namespace ProjectContentDownloaderEndToEndTestLocal {

using namespace std::chrono_literals;
using TestSupport::failureOf;

namespace {

// One fixed UTC time serves every directory, file and insertion in the tree, so what A builds does
// not depend on the clock of the machine.
const QDateTime contentEndToEndWhen = QDateTime(QDate(2026, 6, 1), QTime(8, 0), Qt::UTC);

// The bytes follow from the seed alone: the same size and seed give the same content again, and
// bounded(256) yields 0 to 255, so every byte value can occur. The array may start uninitialized
// because the loop writes each of its bytes.
QByteArray contentEndToEndBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// The fixture for both ends of the transfer. joinAndPullMetadata has to run first: it fills
// treeVersions, headId, b, the two nodes, the server and the lease that a content download then
// works with. expectSameTrees needs only the two loaded descriptors and treeVersions, so it also
// works after everything was closed and opened again.
class ProjectContentDownloaderEndToEndTest : public DescriptorFixture::JoinTest {
public:
    // A's tree: three versions, each changing or adding files, about
    // totalBytes of file content in all.
    void buildInviterTree(int totalBytes)
    {
        const QSharedPointer<Project> project = _inviter->project();
        // With totalBytes of 3145728 this gives 524288. Five contents are written below, each
        // longer by 13 times its seed, so the sum is 5 * 524288 + 13 * 15 = 2621635 bytes. The
        // lower bound of 1 keeps a tiny total from giving a base size of zero.
        const int fileSize = std::max(1, totalBytes / 6);
        // The second version writes /a again, so the first content of /a is named by the first
        // version alone. A device that fetched only the head's files would lack it, and the
        // comparison of the first version would show that.
        const QList<QStringList> versions = {{"/a", "/b"}, {"/a", "/docs/c"}, {"/docs/d"}};
        std::map<QString, std::pair<quint64, QByteArray>> current;
        quint32 seed = 1;
        for (const QStringList& changed : versions) {
            for (const QString& path : changed) {
                // Seeds run from 1 to 5 and enter both the length and the bytes, so no two files
                // have the same content. The first file is 13 bytes over the base size, the fifth
                // 65.
                const QByteArray bytes = contentEndToEndBytes(fileSize + int(seed) * 13, seed);
                ++seed;
                // The bytes are stored and committed before any tree names their key, so the
                // version made further down refers to contents that A can already serve.
                ProjectStore::Domain content = _inviter->store()->content(true);
                const QByteArray key = content.merkle().put(bytes, _inviter->store()->contentStreamChunker());
                ASSERT_TRUE(content.commit());
                // The map lives across the versions: a changed path replaces its old entry and
                // untouched paths stay, so each version's tree is the full state and not just its
                // changes. It ends with four files.
                current[path] = {quint64(bytes.size()), key};
            }
            // A new root is filled from the map for each version. insertEntry gets the full path,
            // such as /docs/c, while the File itself gets only the last part, c.
            std::shared_ptr<Dir> root = Dir::create("root", contentEndToEndWhen, nullptr, QByteArray());
            for (const auto& [path, file] : current)
                ASSERT_TRUE(root->insertEntry(
                    path, std::make_shared<File>(path.section('/', -1), contentEndToEndWhen, file.first, file.second),
                    contentEndToEndWhen));
            // Each version derives from the current head and is merged before the next round asks
            // for the head again. This makes the three versions a chain, with the last one as the
            // head that B is later told to download.
            const ProjectVersionPtr version = project->updateVersionRootDir(project->headVersion(), root);
            ASSERT_TRUE(version);
            project->merge(version);
            treeVersions.append(version->versionId());
        }
    }

    // Every file of the version's tree, by path, read through the store.
    static std::map<QString, QByteArray> filesOf(ProjectStore& store, const ProjectVersionPtr& version)
    {
        // The walk keeps a queue of directories with the prefix of their entries, so it needs no
        // recursion. A directory keyed docs under the empty prefix is queued as docs/, and its
        // file c is then recorded as docs/c. Both devices are read by this same method, so their
        // maps can be compared directly.
        std::map<QString, QByteArray> files;
        QList<std::pair<QString, std::shared_ptr<const Dir>>> dirs{{QString(), version->root()}};
        while (!dirs.isEmpty()) {
            const auto [prefix, dir] = dirs.takeFirst();
            const QMap<QString, EntryPtr> entries = dir->entries();
            for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
                const QString path = prefix + entry.key();
                // A file of size zero counts as empty bytes without asking the store for its key.
                // Any other file is read through the merkle layer, so the comparison covers the
                // contents and not just the keys in the tree.
                if (const auto file = std::dynamic_pointer_cast<const File>(entry.value()))
                    files[path] = file->filesize() == 0 ? QByteArray()
                                                         : store.content(true).merkle().get(file->contentKey());
                else if (const auto sub = std::dynamic_pointer_cast<const Dir>(entry.value()))
                    dirs.append({path + "/", sub});
            }
        }
        return files;
    }

    // A with its tree, B joined with the content key and holding A's
    // metadata, the two on the loopback network.
    void joinAndPullMetadata(int totalBytes, std::chrono::milliseconds roundTrip = 0ms,
                             AccessControlListRole role = AccessControlListRole::Participant)
    {
        // Set before the inviter is made. The resume test passes the same template again when it
        // reopens A, and the child process builds an equal object for both devices.
        _template = QJsonObject{{"type", "Dara"}};
        createInviter();
        buildInviterTree(totalBytes);
        // A failed ASSERT in buildInviterTree returns from that method only. The count tells here
        // whether it got to its end, and stops the setup if it did not.
        ASSERT_EQ(treeVersions.size(), 3);
        b = fromInvitation(invite(role, PeerKey(PrivateKey::random().publicKey())));
        ASSERT_TRUE(b->acceptAllInvitations());
        admitAnswer(*b);
        // The kit, the device heads and headId are all taken after the tree is complete and before
        // anything else changes A, so B is handed a state whose head is the third version.
        const JoinKit kit = _inviter->project()->createJoinKit(self());
        const Set<DeviceHead> heads = _inviter->deviceHeads();
        headId = _inviter->project()->headVersion()->versionId();
        deliver(*b, kit, heads);
        ASSERT_EQ(b->state(), ProjectDescriptor::Joining);
        // A facilitator joins without the content key and every other role used here has it. The
        // facilitator test therefore compares ciphertext keys, while the others can read files.
        ASSERT_EQ(bool(b->store()->contentKey()), role != AccessControlListRole::Facilitator);

        pool.setMaxThreadCount(32);
        aNode = std::make_unique<ContentServing::LoopbackNode>(pool, roundTrip);
        bNode = std::make_unique<ContentServing::LoopbackNode>(pool, roundTrip);
        aNode->meet(*bNode);
        bNode->meet(*aNode);
        server = std::make_unique<ContentServing::ProjectStoresServer>(
            aNode->peer(), _inviter->projectUuid(), _inviter->store()->metadata().ciphertext(),
            _inviter->store()->content(false).ciphertext());
        // The facilitator test looks for one keys file per version at B afterwards. The child
        // process runs its participant download from a server on which this call was not made.
        server->serveVersionKeys(_inviter->store());
        server->expose(aNode->device.map);
        // The lease is kept in a member because the connection has to outlast this method: the
        // content downloads of the tests run over it. TearDown gives it up first.
        leases.push_back(bNode->hub().lease(aNode->peer()));
        ASSERT_TRUE(pumpUntil([&] { return bNode->hub().isConnectedTo(aNode->peer()); }));

        ContentDownloader contentDownloader(bNode->hub());
        ProjectMetaDownloader meta(bNode->hub(), contentDownloader, *b);
        const QFuture<void> pulled = meta.download(aNode->peer());
        // The two downloaders are locals of this method. Waiting for the run count to reach zero
        // as well as for the future means that no run is still going when they are destroyed at
        // the closing brace.
        ASSERT_TRUE(pumpUntil([&] { return pulled.isFinished() && meta.runCount() == 0; }, 120000));
        ASSERT_EQ(failureOf(pulled), QString());
    }

    void TearDown() override
    {
        // The connection goes first, then the work still on the pool is waited for, and only then
        // the server and the nodes go. The descriptors are last, since the server was built from
        // A's stores. The resume test calls this by hand before the framework does, which works
        // because clearing an empty vector and resetting an empty pointer do nothing.
        leases.clear();
        drainEvents();
        pool.waitForDone();
        server.reset();
        bNode.reset();
        aNode.reset();
        drainEvents();
        b.reset();
        _inviter.reset();
        drainEvents();
    }

    // B's versions and files are A's, byte for byte.
    void expectSameTrees()
    {
        // The ids come from A, so a version that B lacks is met here and stops the comparison. The
        // trace puts the id of the version into the failure message.
        for (const QByteArray& id : treeVersions) {
            SCOPED_TRACE(toBase64Url(id).toStdString());
            const ProjectVersionPtr theirs = _inviter->store()->getVersionById(id);
            const ProjectVersionPtr ours = b->store()->getVersionById(id);
            ASSERT_TRUE(ours);
            const std::map<QString, QByteArray> expected = filesOf(*_inviter->store(), theirs);
            const std::map<QString, QByteArray> got = filesOf(*b->store(), ours);
            // The sizes are compared on their own because a failure then prints two numbers. The
            // full comparison is a plain bool, which keeps megabytes of file content out of the
            // test log.
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }

    // Declared ahead of the nodes that take it, so that it is also destroyed after them.
    QThreadPool pool;
    std::unique_ptr<ContentServing::LoopbackNode> aNode;
    std::unique_ptr<ContentServing::LoopbackNode> bNode;
    std::unique_ptr<ContentServing::ProjectStoresServer> server;
    std::vector<Packet::Lease> leases;
    std::unique_ptr<ProjectDescriptor> b;
    QByteArray headId;
    QList<QByteArray> treeVersions;
};

// The content download of B from A in a process of its own, both reopened
// from their directories: prints "version <id>" for each version B starts
// and "fetch <key>" for each content key A serves; with "kill" it SIGKILLs
// itself once the resume file lists a version, otherwise it prints "done"
// with the head's failure (empty on success).
TEST_CHILD(contentDownloaderResume)
{
    // The arguments are, in order: A's root, B's projects directory, the cleanup path, A's key,
    // B's key, the head id and the mode. Exit codes tell the parent where it stopped: 0 for
    // success, 1 for a failed head, 2 for an exception, 3 for stores not loaded, 4 for B not
    // joining, 5 for no connection and 6 for a download that did not finish in time.
    TestSupport::ChildApplication application("contentDownloaderResume");
    Cryptography::init();
    const QString inviterRoot = args.value(0);
    const QString projectsDir = args.value(1);
    const QString cleanup = args.value(2);
    const PrivateKey aKey = PrivateKey::fromBase64(args.value(3));
    const PrivateKey bKey = PrivateKey::fromBase64(args.value(4));
    const QByteArray headId = fromBase64Url(args.value(5));
    const bool kill = args.value(6) == "kill";
    // Each done version is on disk at once, so that the kill below comes
    // after a known version.
    UnifiedHeadIterator::setWriteEachLine(true);
    try {
        // The hubs are built from the keys the parent passed, so both directories are opened by
        // the same devices that wrote them.
        DescriptorFixture::KeyedHub aHub(aKey);
        DescriptorFixture::KeyedHub bHub(bKey);
        DescriptorFixture::TestStoreFactory aFactory(aHub.peerKey());
        DescriptorFixture::TestStoreFactory bFactory(bHub.peerKey());
        const QJsonObject dara{{"type", "Dara"}};
        // With at most two files of a version downloading at once, only little content can be in
        // flight when the kill comes.
        Settings::FromMap settings{{{ProjectContentDownloader::maxFileDownloadsSetting(), 2}}};
        DescriptorFixture::OneRealmDatabase realms;
        PylvanEventLog eventLog;
        ProjectDescriptor a(QDir(inviterRoot).filePath("p"), cleanup, aFactory, dara, aHub, QDir(inviterRoot),
                            settings, realms, eventLog);
        ProjectDescriptor b(QDir(projectsDir).filePath("p"), cleanup, bFactory, dara, bHub, QDir(projectsDir),
                            settings, realms, eventLog);
        if (!DescriptorFixture::waitUntil([&] {
                return a.store() && b.store() && a.store()->state() == ProjectStore::Loaded &&
                       b.store()->state() == ProjectStore::Loaded;
            }))
            return 3;
        // The test depends on B having kept its Joining state on disk: a joining project walks its
        // history with the resume file, an active one walks from its local heads without it.
        if (b.state() != ProjectDescriptor::Joining)
            return 4;
        QThreadPool pool;
        pool.setMaxThreadCount(16);
        ContentServing::LoopbackNode aNode(pool, 4ms);
        ContentServing::LoopbackNode bNode(pool, 4ms);
        aNode.meet(bNode);
        bNode.meet(aNode);
        ContentServing::ProjectStoresServer server(aNode.peer(), a.projectUuid(), a.store()->metadata().ciphertext(),
                                                   a.store()->content(false).ciphertext());
        // Every line is flushed at once, because a process ended by SIGKILL writes out none of its
        // buffers and the parent would miss the last fetches. The callback is set before the
        // server is exposed, so no fetch goes uncounted.
        server.onContentFetch = [](const QByteArray& key) {
            std::fprintf(stderr, "fetch %s\n", qPrintable(toBase64Url(key)));
            std::fflush(stderr);
        };
        server.expose(aNode.device.map);
        std::vector<Packet::Lease> leases{bNode.hub().lease(aNode.peer())};
        if (!DescriptorFixture::waitUntil([&] { return bNode.hub().isConnectedTo(aNode.peer()); }))
            return 5;
        // Connected before the downloader exists, so the first version is reported too. Other
        // kinds of entries, such as the history itself and single files, are passed over.
        QObject::connect(&b, &ProjectDescriptor::downloadAdded, [](std::shared_ptr<DownloadInfo> info) {
            if (info->type == DownloadInfo::VersionDownload) {
                std::fprintf(stderr, "version %s\n", qPrintable(toBase64Url(info->version->versionId())));
                std::fflush(stderr);
            }
        });
        ContentDownloader contentDownloader(bNode.hub());
        ProjectContentDownloader content(bNode.hub(), contentDownloader, b, settings);
        QTimer watch;
        if (kill) {
            const QString resume = QDir(b.path()).filePath("historyDownload");
            QObject::connect(&watch, &QTimer::timeout, [resume] {
                // QFileInfo gives size 0 for a file that does not exist, so the ticks before the
                // walk has created the file do nothing. From 44 bytes on the process ends itself.
                // SIGKILL runs no destructor, which leaves the resume file just as the walk last
                // wrote it.
                if (QFileInfo(resume).size() >= 44) {
                    std::fprintf(stderr, "killing\n");
                    std::fflush(stderr);
                    std::raise(SIGKILL);
                }
            });
            // The watch starts before the download and ticks in the same event loop that waitUntil
            // turns below, so it runs between the steps of the download.
            watch.start(1);
        }
        const QFuture<void> done = content.downloadHead(b.store()->getVersionById(headId), {aNode.peer()});
        if (!DescriptorFixture::waitUntil([&] { return done.isFinished(); }))
            return 6;
        std::fprintf(stderr, "done %s\n", qPrintable(failureOf(done)));
        std::fflush(stderr);
        // The connection is dropped and the pool emptied while the server and the nodes still
        // exist. The future keeps its result, so the exit code can be read from it afterwards.
        leases.clear();
        pool.waitForDone();
        return failureOf(done).isEmpty() ? 0 : 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(e.message()));
        return 2;
    }
}

} // namespace

TEST_F(ProjectContentDownloaderEndToEndTest, aJoiningDeviceEndsWithEveryVersionAndFileOfItsInviter)
{
    joinAndPullMetadata(3 * 1024 * 1024);
    {
        // No setting is given, so the downloader works with its default limits. The block destroys
        // both downloaders before the stores are compared.
        Settings::FromMap settings{{}};
        ContentDownloader contentDownloader(bNode->hub());
        ProjectContentDownloader content(bNode->hub(), contentDownloader, *b, settings);
        const ProjectVersionPtr head = b->store()->getVersionById(headId);
        ASSERT_TRUE(head);
        const QFuture<void> done = content.downloadHead(head, {aNode->peer()});
        ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }, 120000));
        ASSERT_EQ(failureOf(done), QString());
        // The future can finish before the downloader has ended its run. Waiting for that keeps
        // the downloader from being destroyed in the middle of its last steps.
        EXPECT_TRUE(pumpUntil([&] { return !content.isHeadDownloadRunning(); }));
    }
    drainEvents();
    EXPECT_FALSE(QFile::exists(QDir(projectPath()).filePath("historyDownload")));
    expectSameTrees();
    const QHash<QByteArray, int> fetches = server->contentFetches();
    // With no fetches at all the loop below would pass without checking anything. The counts are
    // taken at A, so they include requests that B itself might not report.
    EXPECT_FALSE(fetches.isEmpty());
    for (auto it = fetches.cbegin(); it != fetches.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << "a content chunk fetched twice";
}

TEST_F(ProjectContentDownloaderEndToEndTest, aDownloadKilledHalfwayResumesWithoutFetchingAVersionTwice)
{
    // headId and treeVersions are not touched by TearDown, so they still describe A's tree after
    // both devices have closed.
    joinAndPullMetadata(1024 * 1024);
    // Both devices close; the children reopen them from their directories.
    TearDown();
    // A version by the resume file's name for it.
    const auto hashOf = [](const QString& versionId) {
        // The children print version ids, while the resume file holds hashes of them. Hashing the
        // decoded id brings both into one form, so that the sets below can be compared.
        return QCryptographicHash::hash(fromBase64Url(versionId), QCryptographicHash::Keccak_256);
    };
    // The order has to match the indexes the child reads. The mode is appended for each run, as
    // the seventh argument.
    const QStringList args{inviterRoot(), projectsDir().path(), cleanupPath(), _inviterHub.privateKey().keyBase64(),
                           deviceKey().keyBase64(), toBase64Url(headId)};

    TestSupport::ChildProcess first("contentDownloaderResume", args + QStringList{"kill"});
    first.start();
    const TestSupport::ChildResult killed = first.wait(120000);
    // A download that ended before the watch saw the file would exit normally and fail here, so
    // the rest of the test can count on a real interruption.
    ASSERT_TRUE(killed.signaled) << killed.err.toStdString();
    ASSERT_EQ(killed.signal, SIGKILL);
    // The versions the resume file lists were done before the kill.
    QFile resume(QDir(projectPath()).filePath("historyDownload"));
    ASSERT_TRUE(resume.open(QIODevice::ReadOnly));
    QSet<QByteArray> done;
    // A line feed at the end of the file leaves an empty last piece after the split, which is
    // skipped so that it does not enter the set as an empty hash.
    for (const QByteArray& line : resume.readAll().split('\n'))
        if (!line.isEmpty())
            done.insert(fromBase64Url(QString::fromLatin1(line)));
    resume.close();
    ASSERT_FALSE(done.isEmpty());

    TestSupport::ChildProcess second("contentDownloaderResume", args + QStringList{"finish"});
    second.start();
    const TestSupport::ChildResult finished = second.wait(120000);
    ASSERT_TRUE(finished.exited) << finished.err.toStdString();
    ASSERT_EQ(finished.exitCode, 0) << finished.err.toStdString();

    const auto linesOf = [](const QByteArray& err, const QByteArray& tag) {
        // The blank after the tag is part of the match and is cut off with it: for the tag fetch,
        // six characters are dropped and the key remains.
        QStringList found;
        for (const QByteArray& line : err.split('\n'))
            if (line.startsWith(tag + ' '))
                found.append(QString::fromLatin1(line.mid(tag.size() + 1)));
        return found;
    };
    // No version that was done is started again.
    const QStringList started = linesOf(killed.err, "version");
    const QStringList resumed = linesOf(finished.err, "version");
    // At least one version must be left for the second run. Otherwise the loop below would hold
    // trivially and nothing would have been resumed.
    EXPECT_FALSE(resumed.isEmpty());
    for (const QString& version : resumed)
        EXPECT_FALSE(done.contains(hashOf(version))) << "version fetched twice: " << version.toStdString();
    // Every version done before the kill was started there.
    QSet<QByteArray> startedHashes;
    for (const QString& version : started)
        startedHashes.insert(hashOf(version));
    for (const QByteArray& hash : done)
        EXPECT_TRUE(startedHashes.contains(hash));
    // Counted at A: a key fetched before the kill comes again only when it
    // was in flight then, never one of a version already done.
    const QStringList before = linesOf(killed.err, "fetch");
    const QStringList after = linesOf(finished.err, "fetch");
    EXPECT_FALSE(before.isEmpty());
    // A set drops repeats, so three fetches of two distinct keys would give 2 against 3. The lists
    // of the two runs are not compared with each other, because a key in flight at the kill may
    // rightly be in both.
    EXPECT_EQ(QSet<QString>(after.begin(), after.end()).size(), after.size()) << "a key fetched twice in one run";

    // Reopened here: B holds A's versions and files byte for byte.
    _inviter = std::make_unique<ProjectDescriptor>(inviterPath(), cleanupPath(), _inviterFactory, _template,
                                                   _inviterHub, QDir(inviterRoot()), _settings, _realms, _eventLog);
    // There is no node or server in this process any more, so whatever B's trees yield below was
    // put on disk by the two children.
    b = loadAt(projectPath());
    // Both stores load while events are processed, and the versions are looked up only once both
    // report that they are loaded.
    ASSERT_TRUE(DescriptorFixture::waitUntil([&] {
        return _inviter->store() && b->store() && _inviter->store()->state() == ProjectStore::Loaded &&
               b->store()->state() == ProjectStore::Loaded;
    }));
    expectSameTrees();
    EXPECT_FALSE(QFile::exists(QDir(projectPath()).filePath("historyDownload")));
}

TEST_F(ProjectContentDownloaderEndToEndTest, aFacilitatorEndsWithExactlyTheInvitersKeys)
{
    // B has no content key in this role, so its files cannot be read back for a comparison. The
    // test compares the keys of the encrypted chunks on both sides instead.
    joinAndPullMetadata(1024 * 1024, 0ms, AccessControlListRole::Facilitator);
    {
        Settings::FromMap settings{{}};
        ContentDownloader contentDownloader(bNode->hub());
        ProjectContentDownloader content(bNode->hub(), contentDownloader, *b, settings);
        const ProjectVersionPtr head = b->store()->getVersionById(headId);
        ASSERT_TRUE(head);
        const QFuture<void> done = content.downloadHead(head, {aNode->peer()});
        ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }, 120000));
        ASSERT_EQ(failureOf(done), QString());
    }
    drainEvents();
    // Sets make the comparison independent of the order in which the two stores list their keys.
    // The closure serves both the metadata and the content stores.
    const auto keysOf = [](const ContentAddressed::Store& store) {
        const List<QByteArray> keys = store.reader().keys();
        return std::set<QByteArray>(keys.begin(), keys.end());
    };
    EXPECT_TRUE(keysOf(b->store()->metadata().ciphertext()) == keysOf(_inviter->store()->metadata().ciphertext()));
    const std::set<QByteArray> theirs = keysOf(_inviter->store()->content(false).ciphertext());
    // Equality in both directions matters: a missing chunk shows up as well as one that B holds
    // and A does not.
    const std::set<QByteArray> ours = keysOf(b->store()->content(false).ciphertext());
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
    // Every version's list was committed.
    for (const QByteArray& id : treeVersions)
        EXPECT_TRUE(b->store()->keysFileForVersion(id)->exists());
}

} // namespace ProjectContentDownloaderEndToEndTestLocal
