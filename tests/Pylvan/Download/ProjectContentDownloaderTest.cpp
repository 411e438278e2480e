// The project content downloader over real project descriptors, with the
// device-wide content downloader and a hub double whose GetValue calls wait
// for the test: the refusals of downloadHead, the entries and iterators each
// project state gets, the bounded file downloads of a version (refilled one
// per success, shared contents fetched once, the first failure ending the
// version and its siblings), merkle-buffer key requests, the speed timer and
// what leaving the project does.
#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/ProjectContentDownloader.h"
#include "Pylvan/Download/Support/MerkleChunks.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Pylvan/Project/JoinFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QThread>

#include <memory>
#include <vector>

namespace ProjectContentDownloaderTestLocal {

namespace {

using MerkleChunks::Chunk;
using TestSupport::failureOf;
using TestSupport::thrownMessage;

// A fixed time for all directories and files, so that two trees with the same files differ in
// nothing that comes from the clock.
const QDateTime contentDownloaderWhen = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// What the descriptor reported of its download list.
struct ContentDownloaderEntries {
    // Entries stay here after the descriptor has dropped them. The list therefore tells how many
    // downloads ever began, while descriptor->downloads() tells which are listed now.
    std::vector<DownloadInfoPtr> added;
    // One removal from the descriptor's list. The message is the text of the event that came with
    // it, for example "Aborted" when the project is left.
    struct Finished {
        DownloadInfoPtr info;
        bool success;
        QString message;
    };
    std::vector<Finished> finished;

    // The type is compared as an int, so the enumerators of DownloadInfo can be passed as they
    // are.
    int addedOf(int type) const
    {
        int count = 0;
        for (const DownloadInfoPtr& info : added)
            count += info->type == type ? 1 : 0;
        return count;
    }
    // Type and outcome must both match, so the failed and the successful removals of one type are
    // counted apart and add up to all its removals.
    int finishedOf(int type, bool success) const
    {
        int count = 0;
        for (const Finished& entry : finished)
            count += entry.info->type == type && entry.success == success ? 1 : 0;
        return count;
    }
};

// Nothing is answered by itself here. A test makes chunks that only the fixture knows, builds a
// version that names them, starts a download, waits for the hub to show the calls and answers or
// fails them one at a time. This lets it look at the state between any two answers.
class ProjectContentDownloaderTest : public DescriptorFixture::JoinTest {
public:
    void TearDown() override
    {
        // The project downloader goes first because it was built over the content downloader, the
        // hub and the descriptor, and those follow in that order of use. Events are drained in
        // between so that queued work is handled while the later objects still exist. The thread,
        // if a test made one, is stopped last.
        downloader.reset();
        contentDownloader.reset();
        drainEvents();
        descriptor.reset();
        hub.reset();
        drainEvents();
        if (thread) {
            thread->quit();
            thread->wait();
        }
    }

    // An Active project of this device with the downloaders over it.
    void makeActive(const QMap<QString, QVariant>& settings = {})
    {
        // The store appears and loads while events are processed, so it may still be null in the
        // first checks. The downloaders are made only once it is loaded.
        descriptor = create();
        ASSERT_TRUE(DescriptorFixture::waitUntil(
            [&] { return descriptor->store() && descriptor->store()->state() == ProjectStore::Loaded; }));
        makeDownloaders(settings);
    }

    // Kept apart from makeActive for tests whose project is idle, joining or loaded again. It is
    // meant to be called once per descriptor: each call connects the two signals anew, and a
    // second one would record every entry twice.
    void makeDownloaders(const QMap<QString, QVariant>& settings = {})
    {
        hub = std::make_unique<DownloadTesting::ScriptedHub>();
        // This peer is connected but is no member of the project. Head downloads can use it
        // because they name their peers themselves; a merkle key request does not find it.
        hub->serve(peer);
        contentDownloader = std::make_unique<ContentDownloader>(*hub);
        // The settings are held in a member because the downloader is given the object itself,
        // which has to stay alive beside it.
        downloaderSettings = std::make_unique<Settings::FromMap>(settings);
        downloader = std::make_unique<ProjectContentDownloader>(*hub, *contentDownloader, *descriptor,
                                                                *downloaderSettings);
        // The descriptor is the context object, so the entries are recorded on its thread even
        // when a test moves the downloaders to another one.
        QObject::connect(descriptor.get(), &ProjectDescriptor::downloadAdded, descriptor.get(),
                         [this](std::shared_ptr<DownloadInfo> info) { entries.added.push_back(info); });
        QObject::connect(descriptor.get(), &ProjectDescriptor::downloadFinished, descriptor.get(),
                         [this](std::shared_ptr<DownloadInfo> info, bool success, EventLog::Event event) {
                             entries.finished.push_back({info, success, RuntimeException(event).message()});
                         });
    }

    // The project's own encoder makes the chunks, so their keys and ciphertext are such as this
    // project's store can decrypt.
    EncryptedContentAddressed::Encoder encoder() { return descriptor->store()->merkleBuffer().encoder(); }

    // A content chunk nobody stored yet, kept for the answers.
    Chunk newChunk(int seed)
    {
        // The sizes run from 64 to 113 bytes: seed 7 gives 71, seed 99 gives 113 and seed 50 is
        // back at 64.
        const Chunk chunk = MerkleChunks::content(encoder(), seed, 64 + seed % 50);
        // The hub is asked for the first 32 bytes of a key, so the ciphertext is filed under
        // those. The chunk is not put into the store, which is what makes a download necessary.
        chunks.insert(chunk.key.left(32), chunk.ciphertext);
        return chunk;
    }

    // A child of the head version whose root holds one file per chunk.
    ProjectVersionPtr versionWith(const QList<Chunk>& files)
    {
        std::shared_ptr<Dir> root = Dir::create("root", contentDownloaderWhen, nullptr, QByteArray());
        int index = 0;
        for (const Chunk& chunk : files) {
            // Three digits with leading zeros, so file002 sorts before file010 and the order of
            // the names is the order of the list. A chunk may be listed twice and then gives two
            // files with one content.
            const QString name = QStringLiteral("file%1").arg(index++, 3, 10, QLatin1Char('0'));
            EXPECT_TRUE(root->insertEntry(
                "/" + name, std::make_shared<File>(name, contentDownloaderWhen, chunk.size, chunk.key), contentDownloaderWhen));
        }
        // The version is returned without being merged. The head stays where it was, so the new
        // version is not a local head and a head download has something to fetch. Further versions
        // made this way are siblings under the same parent.
        const QSharedPointer<Project> project = descriptor->project();
        return project->updateVersionRootDir(project->headVersion(), root);
    }

    // Answers the open GetValue call with the value of its key.
    void answerCall(int index) { hub->answer(index, chunks.value(hub->keyOf(index))); }
    // Answers every call the head download sends (answered counts the calls
    // answered so far) until it and the downloader's run end; its failure,
    // empty for none.
    QString answerUntilDone(const QFuture<void>& done, int& answered)
    {
        // The counter belongs to the caller and runs on over several downloads, just as the hub's
        // call numbers do. With 3 calls sent and 1 answered, the inner loop answers calls 1 and 2.
        // An answer may lead to new calls, so the outer loop waits again. If neither a call nor
        // the end comes in time the loop stops, and the check after it reports that.
        while (!done.isFinished()) {
            if (!pumpUntil([&] { return done.isFinished() || hub->sent() > answered; }))
                break;
            while (hub->sent() > answered)
                answerCall(answered++);
        }
        EXPECT_TRUE(pumpUntil([&] { return done.isFinished() && !downloader->isHeadDownloadRunning(); }));
        return failureOf(done);
    }
    int fileEntries() const
    {
        // Counts the entries listed at this moment. With a limit of 64 and one file done, this is
        // still 64 while the entries ever added are 65.
        int count = 0;
        for (const DownloadInfoPtr& info : descriptor->downloads())
            count += info->type == DownloadInfo::FileDownload ? 1 : 0;
        return count;
    }

    // A random device, never admitted to the project in these tests.
    const PeerKey peer{PrivateKey::random().publicKey()};
    std::unique_ptr<DownloadTesting::ScriptedHub> hub;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> contentDownloader;
    std::unique_ptr<Settings::FromMap> downloaderSettings;
    std::unique_ptr<ProjectContentDownloader> downloader;
    std::unique_ptr<QThread> thread;
    ContentDownloaderEntries entries;
    // Ciphertext by the first 32 bytes of its key. A key that no newChunk call made would be
    // answered with an empty array.
    QHash<QByteArray, QByteArray> chunks;
};

} // namespace

TEST_F(ProjectContentDownloaderTest, refusedHeadsRegisterNothing)
{
    makeActive();
    const ProjectVersionPtr head = descriptor->project()->headVersion();
    // The project is still active at this point, so the null version alone can be the reason for
    // the refusal. The head was fetched beforehand, while the project had not been left yet.
    EXPECT_EQ(thrownMessage([&] { downloader->downloadHead(ProjectVersionPtr(), {peer}); }),
              "ProjectVersion is nullptr.");
    descriptor->updateState(ProjectDescriptor::Left);
    drainEvents();
    EXPECT_EQ(thrownMessage([&] { downloader->downloadHead(head, {peer}); }),
              "The project is not in an Active or Joining state.");
    // Both refusals are thrown out of the call itself, before an entry is made. No later event has
    // to take anything back.
    EXPECT_TRUE(entries.added.empty());
    EXPECT_TRUE(descriptor->downloads().isEmpty());
    EXPECT_FALSE(downloader->isHeadDownloadRunning());
}

TEST_F(ProjectContentDownloaderTest, anIdleProjectIsRefused)
{
    createInviter();
    // The head is taken from the inviter, so the call has a valid version to offer and is refused
    // for the state of the project alone.
    const ProjectVersionPtr head = _inviter->project()->headVersion();
    descriptor = fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
    ASSERT_EQ(descriptor->state(), ProjectDescriptor::Idle);
    makeDownloaders();
    EXPECT_EQ(thrownMessage([&] { downloader->downloadHead(head, {peer}); }),
              "The project is not in an Active or Joining state.");
    EXPECT_TRUE(entries.added.empty());
    EXPECT_TRUE(descriptor->downloads().isEmpty());
}

TEST_F(ProjectContentDownloaderTest, aJoiningProjectDownloadsItsHistoryWithTheResumeFile)
{
    Admitted admitted = this->admitted(std::nullopt);
    descriptor = std::move(admitted.descriptor);
    // Delivering the kit and the heads is what takes the admitted descriptor to Joining, the state
    // in which a head download walks the history. The downloaders are made after it.
    deliver(*descriptor, admitted.kit, admitted.heads);
    ASSERT_EQ(descriptor->state(), ProjectDescriptor::Joining);
    makeDownloaders();
    const ProjectVersionPtr head = descriptor->store()->getVersionById(admitted.headId);
    ASSERT_TRUE(head);

    // No call to the hub is answered in this test. The download can still finish because the
    // contents of the history are already in the store.
    const QFuture<void> done = downloader->downloadHead(head, {peer});
    // The walk starts on the resume file of the project directory.
    EXPECT_TRUE(QFile::exists(QDir(projectPath()).filePath("historyDownload")));
    // The history entry comes before those of its versions, so it is the first one recorded,
    // already when the call returns.
    ASSERT_FALSE(entries.added.empty());
    EXPECT_EQ(entries.added.front()->type, DownloadInfo::HistoryDownload);
    EXPECT_EQ(entries.added.front()->name, QStringLiteral("History %1").arg(toBase64Url(head->versionId())))
        << entries.added.front()->name.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    // The whole history (every version of the copied store is present), one
    // version entry each, all removed with success.
    EXPECT_GE(entries.addedOf(DownloadInfo::VersionDownload), 2);
    // Comparing the two counts avoids fixing the number of versions in the copied store, of which
    // only the lower bound of two is required.
    EXPECT_EQ(entries.finishedOf(DownloadInfo::VersionDownload, true), entries.addedOf(DownloadInfo::VersionDownload));
    // The history entry goes as the head download ends, which may be a turn
    // of the event loop after the future finished.
    EXPECT_TRUE(pumpUntil([&] { return !downloader->isHeadDownloadRunning(); }));
    EXPECT_TRUE(pumpUntil([&] { return entries.finishedOf(DownloadInfo::HistoryDownload, true) == 1; }, 10000))
        << entries.finishedOf(DownloadInfo::HistoryDownload, true);
    EXPECT_FALSE(QFile::exists(QDir(projectPath()).filePath("historyDownload")));
}

TEST_F(ProjectContentDownloaderTest, anActiveProjectWalksFromItsLocalHeads)
{
    makeActive();
    const QFuture<void> present = downloader->downloadHead(descriptor->project()->headVersion(), {peer});
    // The head is a local head: nothing to hand out, the head download is
    // made and ended within the call.
    EXPECT_FALSE(downloader->isHeadDownloadRunning());
    ASSERT_TRUE(pumpUntil([&] { return present.isFinished(); }));
    EXPECT_EQ(failureOf(present), QString());
    // One entry for the branch and none for a version: a head that is already local makes the list
    // change once and leaves no version to look at.
    ASSERT_EQ(entries.added.size(), 1u);
    EXPECT_EQ(entries.added.front()->type, DownloadInfo::BranchDownload);

    const Chunk a = newChunk(1);
    const ProjectVersionPtr child = versionWith({a});
    // The child has one new file, so a single call is expected. An active project keeps no resume
    // file while it walks.
    const QFuture<void> done = downloader->downloadHead(child, {peer});
    EXPECT_FALSE(QFile::exists(QDir(projectPath()).filePath("historyDownload")));
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 1; }));
    // Only the child: its parent is the local head.
    EXPECT_EQ(entries.addedOf(DownloadInfo::VersionDownload), 1);
    answerCall(0);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_TRUE(descriptor->store()->content(false).plaintext()->has(a.key));
    // Two branch entries in total, the one of the present head above and the one of the child, and
    // both ended well.
    EXPECT_EQ(entries.addedOf(DownloadInfo::BranchDownload), 2);
    EXPECT_EQ(entries.finishedOf(DownloadInfo::BranchDownload, true), 2);
}

TEST_F(ProjectContentDownloaderTest, filesDownloadAtMostTheLimitAtOnceAndRefillOnePerSuccess)
{
    makeActive();
    // The device-wide limit is raised above the number of files. The 64 seen below is then the
    // project downloader's own default limit and not that of the content downloader.
    contentDownloader->setMaxInFlight(ContentDownloader::Download, 200);
    QList<Chunk> files;
    for (int i = 0; i < 100; ++i)
        files.append(newChunk(i));
    const ProjectVersionPtr version = versionWith(files);
    const QFuture<void> done = downloader->downloadHead(version, {peer});

    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 64; }));
    // pumpUntil stops as soon as the count is 64. Letting the remaining events run shows that a
    // 65th call does not follow.
    drainEvents();
    EXPECT_EQ(hub->sent(), 64);
    EXPECT_EQ(fileEntries(), 64);
    EXPECT_EQ(downloader->fileDownloadsInFlight(), 64u);
    // One success frees one place, so exactly one new file begins: 64 are listed again, 65 were
    // added in all and 1 has finished.
    answerCall(0);
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 65; }));
    drainEvents();
    EXPECT_EQ(fileEntries(), 64);
    EXPECT_EQ(entries.addedOf(DownloadInfo::FileDownload), 65);
    EXPECT_EQ(entries.finishedOf(DownloadInfo::FileDownload, true), 1);
    EXPECT_FALSE(done.isFinished());

    // Starts at 1 because call 0 was answered above. Before each answer the loop waits for a call
    // that is still open, as later calls are sent only when earlier ones succeed. The check in the
    // loop leaves out the hundredth answer, after which the version may finish at once.
    int answered = 1;
    while (answered < 100) {
        ASSERT_TRUE(pumpUntil([&] { return hub->sent() > answered; }));
        answerCall(answered++);
        if (answered < 100) {
            EXPECT_FALSE(done.isFinished());
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_EQ(entries.finishedOf(DownloadInfo::FileDownload, true), 100);
    EXPECT_EQ(entries.finishedOf(DownloadInfo::VersionDownload, true), 1);
    // The counts above come from the list of downloads. This asks the store itself for each
    // content.
    for (const Chunk& chunk : files)
        EXPECT_TRUE(descriptor->store()->content(false).plaintext()->has(chunk.key));
}

TEST_F(ProjectContentDownloaderTest, aLaterHeadLooksUpOnlyItsChangedFilesUntilACleanupBegins)
{
    makeActive();
    contentDownloader->setMaxInFlight(ContentDownloader::Download, 200);
    // Four directories of five files each.
    QMap<QString, Chunk> tree;
    // The paths run from /d0/f0 to /d3/f4. The seeds are 0 to 4, 10 to 14, 20 to 24 and 30 to 34,
    // so the twenty contents differ from each other and from those made with 99 and 98 later.
    for (int d = 0; d < 4; ++d) {
        for (int f = 0; f < 5; ++f)
            tree.insert(QStringLiteral("/d%1/f%2").arg(d).arg(f), newChunk(d * 10 + f));
    }
    const auto versionOf = [&](const QMap<QString, Chunk>& files) {
        // Like versionWith, but with files in subdirectories. None of these versions is merged, so
        // each is a child of the same head and none becomes a local head that would be skipped.
        std::shared_ptr<Dir> root = Dir::create("root", contentDownloaderWhen, nullptr, QByteArray());
        for (auto file = files.cbegin(); file != files.cend(); ++file) {
            EXPECT_TRUE(root->insertEntry(file.key(),
                                          std::make_shared<File>(file.key().section('/', -1), contentDownloaderWhen,
                                                                 file->size, file->key),
                                          contentDownloaderWhen));
        }
        const QSharedPointer<Project> project = descriptor->project();
        return project->updateVersionRootDir(project->headVersion(), root);
    };
    // Downloads the head, answering every value asked for; the calls it made.
    int answered = 0;
    const auto pull = [&](const ProjectVersionPtr& head) {
        // The hub numbers its calls across all downloads, so the calls of one head are the
        // difference of the counter before and after.
        const int before = answered;
        EXPECT_EQ(answerUntilDone(downloader->downloadHead(head, {peer}), answered), QString());
        return answered - before;
    };

    EXPECT_EQ(pull(versionOf(tree)), 20);
    // One lookup per file. This is the base for the two differences measured below.
    EXPECT_EQ(downloader->availability().lookups(), 20u);

    // One file changed: the next head download asks the store about it alone.
    tree["/d2/f3"] = newChunk(99);
    quint64 lookups = downloader->availability().lookups();
    // Nineteen of the twenty files are unchanged and known to be present from the first head, so
    // neither a call nor a lookup is spent on them.
    EXPECT_EQ(pull(versionOf(tree)), 1);
    EXPECT_EQ(downloader->availability().lookups() - lookups, 1u);

    // A cleanup began since: it may have removed contents, so every file
    // is asked about again.
    tree["/d3/f1"] = newChunk(98);
    // This only tells the store's users that a cleanup began and removes no content here. That is
    // why a single value is fetched below although all twenty files are looked up again.
    descriptor->store()->countContentCleanup();
    lookups = downloader->availability().lookups();
    EXPECT_EQ(pull(versionOf(tree)), 1);
    EXPECT_EQ(downloader->availability().lookups() - lookups, 20u);
}

// Contents removed from the store behind the downloader's back (a remote
// store whose objects were deleted): a head download trusts its kept answers
// and the local heads, the check of the own head asks the store and fetches
// exactly what it lost.
TEST_F(ProjectContentDownloaderTest, theCheckOfTheOwnHeadFetchesWhatTheStoreLost)
{
    makeActive();
    QList<Chunk> files;
    for (int i = 0; i < 6; ++i)
        files.append(newChunk(i));
    const ProjectVersionPtr version = versionWith(files);
    int answered = 0;
    const auto finish = [&](const QFuture<void>& done) { return answerUntilDone(done, answered); };
    // The first download stores all six contents. It also leaves the downloader with kept answers
    // saying that they are present, which the removal below makes untrue.
    EXPECT_EQ(finish(downloader->downloadHead(version, {peer})), QString());
    EXPECT_EQ(answered, 6);
    // Merging makes the version the project's own head. An ordinary head download then has nothing
    // to walk, so only checkHead can find the loss.
    descriptor->project()->merge(version);
    ASSERT_EQ(descriptor->project()->headVersion(), version);

    // Two contents go from the store.
    List<QByteArray> kept;
    // The cleaner is given the keys to keep, not those to remove. The list starts at index 2, so
    // the contents of the first two files go. The store's names are the first 32 bytes of the
    // keys.
    for (int i = 2; i < files.size(); ++i)
        kept.append(files[i].key.left(32));
    {
        ContentAddressed::Cleaner cleaner = descriptor->store()->content(false).ciphertext().cleaner();
        ASSERT_TRUE(cleaner.clean(std::make_shared<TestSupport::KeyListIterator>(kept)));
        // The commit is waited for, so that the check after the block sees the store without the
        // two contents.
        cleaner.commit().waitForFinished();
    }
    ASSERT_FALSE(descriptor->store()->content(false).plaintext()->has(files[0].key));

    // The own head is a local head: an ordinary head download asks nothing.
    EXPECT_EQ(finish(downloader->downloadHead(version, {peer})), QString());
    EXPECT_EQ(answered, 6);

    const quint64 lookups = downloader->availability().lookups();
    const QFuture<void> check = downloader->checkHead(version, {peer});
    // A canceled future is how checkHead says that it did not start, so this tells a running check
    // from a refused one.
    ASSERT_FALSE(check.isCanceled());
    // Refused while it runs: one head download at a time.
    EXPECT_TRUE(downloader->checkHead(version, {peer}).isCanceled());
    EXPECT_EQ(finish(check), QString());
    // The six calls of the first download and two for the lost contents. The four that were kept
    // are not fetched again.
    EXPECT_EQ(answered, 8);
    // The store itself was asked about every file once more.
    EXPECT_EQ(downloader->availability().lookups() - lookups, 6u);
    for (const Chunk& chunk : files)
        EXPECT_TRUE(descriptor->store()->content(false).plaintext()->has(chunk.key));
    // Six file entries from the first download and two from the check: a file that is present gets
    // no entry.
    EXPECT_EQ(entries.finishedOf(DownloadInfo::FileDownload, true), 8);
}

TEST_F(ProjectContentDownloaderTest, aContentSharedByTwoFilesIsFetchedOnce)
{
    makeActive();
    const Chunk shared = newChunk(7);
    // Three files with two contents. The first two carry the same chunk under different names.
    const ProjectVersionPtr version = versionWith({shared, shared, newChunk(8)});
    const QFuture<void> done = downloader->downloadHead(version, {peer});
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 2; }));
    // The remaining events run before the count is checked again, so a late call for the second
    // file with the shared content would be seen.
    drainEvents();
    EXPECT_EQ(hub->sent(), 2);
    // Entries are made per content and not per file, so the list shows two downloads for three
    // files.
    EXPECT_EQ(entries.addedOf(DownloadInfo::FileDownload), 2);
    answerCall(0);
    answerCall(1);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    EXPECT_EQ(hub->sent(), 2);
}

TEST_F(ProjectContentDownloaderTest, theFirstFailingFileFailsTheVersionAndEndsItsSiblings)
{
    makeActive();
    QList<Chunk> files;
    for (int i = 0; i < 5; ++i)
        files.append(newChunk(20 + i));
    const ProjectVersionPtr version = versionWith(files);
    const QFuture<void> done = downloader->downloadHead(version, {peer});
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 5; }));
    // The third of five open calls fails while the other four are still waiting, so their end has
    // to come from the downloader and not from an answer.
    hub->fail(2, QStringLiteral("no such value"));
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_NE(failureOf(done), QString());
    // Right after the future finishes, from the downloader's own
    // continuation, the list keeps the failed head alone: its entry waits
    // for the retry (not started), so the project does not look complete.
    const auto waitingHead = [&]() -> DownloadInfoPtr {
        // Gives the entry only when it is the sole one and not started, and null for every other
        // state of the list. It can thus be asked repeatedly while the downloader is still
        // clearing up.
        const QList<DownloadInfoPtr> listed = descriptor->downloads();
        if (listed.size() != 1 || listed.first()->isStarted())
            return nullptr;
        return listed.first();
    };
    ASSERT_TRUE(pumpUntil([&] { return waitingHead() != nullptr; }));
    EXPECT_EQ(waitingHead()->type, int(DownloadInfo::BranchDownload));
    EXPECT_EQ(waitingHead()->version, version);
    // Every file entry is gone, the failed one and its four siblings, all
    // as failed; none stays listed.
    EXPECT_EQ(fileEntries(), 0);
    EXPECT_EQ(entries.finishedOf(DownloadInfo::FileDownload, false), 5);
    EXPECT_EQ(entries.finishedOf(DownloadInfo::VersionDownload, false), 1);
    // Later answers to the siblings change nothing.
    for (int i = 0; i < 5; ++i)
        if (i != 2)
            answerCall(i);
    // The late answers are handled here, before the next lines check that none of them turned into
    // a success or set the download going again.
    drainEvents();
    EXPECT_EQ(entries.finishedOf(DownloadInfo::FileDownload, true), 0);
    EXPECT_FALSE(downloader->isHeadDownloadRunning());

    // The retry runs in its place and, once it succeeds, nothing is listed.
    const int sent = hub->sent();
    // Call numbers go on from the first attempt, so new calls are recognized by exceeding the
    // number sent so far. How many there are is left open; one is enough to show that the retry is
    // under way.
    const QFuture<void> retried = downloader->downloadHead(version, {peer});
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() > sent; }));
    // The entry that was waiting must now be running. One left behind as not started would fail
    // this check.
    for (const DownloadInfoPtr& info : descriptor->downloads())
        EXPECT_TRUE(info->isStarted()) << info->name.toStdString();
    // The first answer goes to the first call of the retry, since all earlier ones are settled. If
    // nothing more arrives in time the loop ends and the assertion after it reports the unfinished
    // future.
    for (int answered = sent; !retried.isFinished();) {
        if (!pumpUntil([&] { return retried.isFinished() || hub->sent() > answered; }))
            break;
        while (hub->sent() > answered)
            answerCall(answered++);
    }
    ASSERT_TRUE(retried.isFinished());
    EXPECT_EQ(failureOf(retried), QString());
    EXPECT_TRUE(pumpUntil([&] { return descriptor->downloads().isEmpty(); }));
}

TEST_F(ProjectContentDownloaderTest, aLimitOfZeroStillFetchesEveryFile)
{
    makeActive({{ProjectContentDownloader::maxFileDownloadsSetting(), 0}});
    // Zero is raised to one. With no place at all, no file could begin, and so none could finish
    // and start the next.
    EXPECT_EQ(downloader->maxFileDownloads(), 1u);
    const QList<Chunk> files{newChunk(30), newChunk(31), newChunk(32)};
    const ProjectVersionPtr version = versionWith(files);
    const QFuture<void> done = downloader->downloadHead(version, {peer});
    // With one place the calls come strictly one after the other: call i + 1 appears only after
    // call i was answered. Before each answer one entry is listed and the version is unfinished,
    // also for the last file.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pumpUntil([&] { return hub->sent() == i + 1; }));
        drainEvents();
        EXPECT_FALSE(done.isFinished()) << "finished with files missing";
        EXPECT_EQ(fileEntries(), 1);
        answerCall(i);
    }
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_EQ(failureOf(done), QString());
    for (const Chunk& chunk : files)
        EXPECT_TRUE(descriptor->store()->content(false).plaintext()->has(chunk.key));
}

TEST_F(ProjectContentDownloaderTest, anInterruptedVersionFailsInsteadOfFinishingWithFilesMissing)
{
    makeActive();
    hub = std::make_unique<DownloadTesting::ScriptedHub>();
    hub->serve(peer);
    downloader.reset();
    contentDownloader.reset();
    // The downloaders on a thread of their own, which is then asked to stop.
    thread = std::make_unique<QThread>();
    thread->start();
    contentDownloader = std::make_unique<ContentDownloader>(*hub);
    // With a limit of one, two of the three files have not been asked for when the interruption
    // comes, so the version cannot be complete.
    downloaderSettings = std::make_unique<Settings::FromMap>(
        QMap<QString, QVariant>{{ProjectContentDownloader::maxFileDownloadsSetting(), 1}});
    downloader = std::make_unique<ProjectContentDownloader>(*hub, *contentDownloader, *descriptor,
                                                            *downloaderSettings);
    // Both are made on the test's thread and then moved. From here on they are called through
    // their own event loop.
    contentDownloader->moveToThread(thread.get());
    downloader->moveToThread(thread.get());
    const QList<Chunk> files{newChunk(40), newChunk(41), newChunk(42)};
    const ProjectVersionPtr version = versionWith(files);
    QFuture<void> done;
    // The blocking call runs the lambda on the downloaders' thread and returns after it, so done
    // is set before the next line reads it and the captured references stay valid.
    QMetaObject::invokeMethod(
        downloader.get(), [&] { done = downloader->downloadHead(version, {peer}); }, Qt::BlockingQueuedConnection);
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 1; }));
    // Requested while the first call is still open. The downloader then meets the interruption
    // when it handles the answer, at the point where it would begin the second file.
    thread->requestInterruption();
    answerCall(0);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_NE(failureOf(done), QString()) << "a head merged over missing content";
    // No second file was asked for. Together with the failure this shows that the version ended
    // early and said so.
    EXPECT_EQ(hub->sent(), 1);
    // Objects that live on a thread are destroyed there, while its event loop still runs. TearDown
    // then finds both pointers empty and only has to stop the thread.
    QMetaObject::invokeMethod(
        downloader.get(),
        [&] {
            downloader.reset();
            contentDownloader.reset();
        },
        Qt::BlockingQueuedConnection);
}

TEST_F(ProjectContentDownloaderTest, merkleKeyRequestsAskConnectedProjectPeersStoragePeersFirst)
{
    descriptor = create();
    // Two more member devices; the second declared a persistent storage
    // peer, as this device has recorded before it opened the project again.
    const PrivateKey ordinary = PrivateKey::random();
    const PrivateKey storage = PrivateKey::random();
    AccessControl list = descriptor->project()->accessControl();
    admit(list, ordinary);
    admit(list, storage);
    publish(*descriptor, list);
    const QByteArray uuid = descriptor->projectUuid();
    // The project is closed so that the declaration can be written to its directory and is read
    // when the project is opened again.
    descriptor.reset();
    drainEvents();
    {
        // The declaration names the project, is enabled and is signed with the storage device's
        // own key, which also identifies that device as the one declaring. Its peer key is what
        // the reopened project lists below.
        FilePersistentStoragePeerStore declarations(uuid, pspPath(projectPath()), deviceKey());
        PersistentStoragePeer declaration;
        declaration.projectUuid(uuid);
        declaration.enabled(1);
        declaration.sign(storage);
        ASSERT_TRUE(declarations.update(declaration));
    }
    descriptor = load();
    ASSERT_TRUE(DescriptorFixture::waitUntil(
        [&] { return descriptor->store() && descriptor->store()->state() == ProjectStore::Loaded; }));
    ASSERT_TRUE(descriptor->project());
    ASSERT_TRUE(descriptor->project()->persistentStoragePeers().contains(PeerKey(storage.publicKey())));
    makeDownloaders();

    const Chunk missing = newChunk(50);
    // Nobody connected.
    Promise<QByteArray> none;
    // The hub does serve one peer at this point, but that peer is no member of the project. The
    // request therefore fails at once and nothing is sent.
    downloader->merkleBufferRequestKey(none, missing.key);
    EXPECT_EQ(failureOf(none.future()), "No peers connected");
    EXPECT_EQ(hub->sent(), 0);

    // The ordinary device is connected first. The request going to the storage peer thus follows
    // from its declaration and not from the order of connecting.
    hub->serve(PeerKey(ordinary.publicKey()));
    hub->serve(PeerKey(storage.publicKey()));
    Promise<QByteArray> asked;
    downloader->merkleBufferRequestKey(asked, missing.key);
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 1; }));
    EXPECT_EQ(hub->peerOf(0), PeerKey(storage.publicKey()));
    // The hub is asked with the first 32 bytes of the merkle key, the name of the encrypted chunk.
    EXPECT_EQ(hub->keyOf(0), missing.key.left(32));
    answerCall(0);
    ASSERT_TRUE(pumpUntil([&] { return asked.future().isFinished(); }));
    ASSERT_EQ(failureOf(asked.future()), QString());
    // The hub answered with ciphertext and the promise holds plaintext, so the downloader
    // decrypted the value on the way.
    EXPECT_EQ(asked.future().result(), missing.plaintext);

    // The merkle buffer's own request function goes the same way, from
    // another thread.
    const Chunk other = newChunk(51);
    // get returns the value itself and has to wait for the answer. It runs on a pool thread while
    // this one pumps events and answers the call; on the test's thread it would wait for an answer
    // that nobody could give.
    QFuture<QByteArray> read = QtConcurrent::run([&] { return descriptor->store()->merkleBuffer().get(other.key); });
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 2; }));
    answerCall(1);
    ASSERT_TRUE(pumpUntil([&] { return read.isFinished(); }));
    EXPECT_EQ(read.result(), other.plaintext);
}

TEST_F(ProjectContentDownloaderTest, aMerkleKeyRequestWithoutAnswerTimesOut)
{
    makeActive();
    const PrivateKey member = PrivateKey::random();
    AccessControl list = descriptor->project()->accessControl();
    admit(list, member);
    publish(*descriptor, list);
    // The member has to be admitted and connected. Otherwise the request would fail for want of
    // peers and not by running out of time.
    hub->serve(PeerKey(member.publicKey()));
    Promise<QByteArray> asked;
    downloader->merkleBufferRequestKey(asked, newChunk(60).key);
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 1; }));
    // The call stays open on purpose. The 30000 is only how long the test is willing to wait; the
    // end itself comes from the downloader's own time limit.
    ASSERT_TRUE(pumpUntil([&] { return asked.future().isFinished(); }, 30000));
    EXPECT_EQ(failureOf(asked.future()), "Timed out");
}

TEST_F(ProjectContentDownloaderTest, theSpeedIsWrittenToTheDescriptorEverySecond)
{
    makeActive();
    EXPECT_EQ(descriptor->downloadSpeed().toBytesPerSecond(), 0u);
    // The speed is already 0 at the start, so a write of 0 could not be noticed. A value that
    // nothing measured is put there first, and its disappearance shows that the timer wrote.
    descriptor->setDownloadSpeed(Speed(12345));
    ASSERT_TRUE(pumpUntil([&] { return descriptor->downloadSpeed().toBytesPerSecond() == 0; }, 5000));
    EXPECT_EQ(descriptor->downloadSpeed().toBytesPerSecond(), contentDownloader->downloadSpeed().toBytesPerSecond());
}

TEST_F(ProjectContentDownloaderTest, leavingAbortsRunningFilesAndRemovesTheResumeFile)
{
    makeActive();
    const QString resume = QDir(projectPath()).filePath("historyDownload");
    {
        // An active project makes no resume file of its own, so an empty one is placed by hand to
        // see when it is removed.
        QFile file(resume);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const ProjectVersionPtr version = versionWith({newChunk(70), newChunk(71)});
    const QFuture<void> done = downloader->downloadHead(version, {peer});
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 2; }));
    // Joining and Active keep the file.
    EXPECT_FALSE(downloader->shouldRemoveHistoryIteratorFile());
    EXPECT_TRUE(QFile::exists(resume));

    // Both files are in flight at this moment. The change of state alone ends them, as no call to
    // the hub is ever answered in this test.
    descriptor->updateState(ProjectDescriptor::Left);
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_NE(failureOf(done), QString());
    EXPECT_FALSE(QFile::exists(resume));
    // Two failed entries are required before the first one is read, so front() is not called on an
    // empty list.
    ASSERT_EQ(entries.finishedOf(DownloadInfo::FileDownload, false), 2);
    EXPECT_EQ(entries.finished.front().message, "Aborted");
    EXPECT_TRUE(pumpUntil([&] { return descriptor->downloads().isEmpty(); }));
}

TEST_F(ProjectContentDownloaderTest, aFileWhoseContentKeyIsNoMerkleKeyFailsTheVersion)
{
    makeActive();
    // Set up before the download begins, so that the report of the unusable key is captured.
    TestSupport::LogCapture log;
    // The model takes a one-byte key for a non-empty file; no download can
    // fetch it.
    std::shared_ptr<Dir> root = Dir::create("root", contentDownloaderWhen, nullptr, QByteArray());
    ASSERT_TRUE(root->insertEntry("/bad", std::make_shared<File>("bad", contentDownloaderWhen, 10, QByteArray(1, 'k')),
                                  contentDownloaderWhen));
    const QSharedPointer<Project> project = descriptor->project();
    const ProjectVersionPtr version = project->updateVersionRootDir(project->headVersion(), root);
    ASSERT_TRUE(version);
    const QFuture<void> done = downloader->downloadHead(version, {peer});
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_NE(failureOf(done), QString());
    // The key is rejected before anything is sent, so no peer is asked for it. The failure reaches
    // the version's entry and the future all the same, and the head does not count as complete.
    EXPECT_EQ(hub->sent(), 0);
    EXPECT_EQ(entries.finishedOf(DownloadInfo::VersionDownload, false), 1);
    EXPECT_EQ(log.count(Severity::Bug), 1);
}

TEST_F(ProjectContentDownloaderTest, aDownloaderDestroyedMidwayLeavesNoEntryListed)
{
    makeActive();
    const ProjectVersionPtr version = versionWith({newChunk(80), newChunk(81)});
    const QFuture<void> done = downloader->downloadHead(version, {peer});
    ASSERT_TRUE(pumpUntil([&] { return hub->sent() == 2; }));
    // The branch, the version and its two files.
    EXPECT_EQ(descriptor->downloads().size(), 4);
    // The destructor itself takes the entries off the list: the next line looks without processing
    // any event in between.
    downloader.reset();
    EXPECT_TRUE(descriptor->downloads().isEmpty());
    // A caller that still holds the future is not left waiting after the downloader is gone. It
    // finishes, and with a failure, because neither file arrived.
    ASSERT_TRUE(pumpUntil([&] { return done.isFinished(); }));
    EXPECT_NE(failureOf(done), QString());
}

} // namespace ProjectContentDownloaderTestLocal
