// The two batch jobs over a real project descriptor: ciphertext batches into
// the project's stores and plaintext batches into its merkle buffer, through
// the content downloader and a hub double whose answers the test gives:
// progress, repeated and shared keys, values that do not hash to their keys,
// the refusals of storeValue, and a ciphertext batch whose commit is held or
// fails.
#include "Pylvan/Download/BatchSyncCiphertext.h"
#include "Pylvan/Download/BatchSyncPlaintext.h"

#include "Support/DownloadTesting.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Download/Support/MerkleChunks.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/MemoryAsyncStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace BatchSyncTestLocal {

using DownloadTesting::ScriptedHub;
using MerkleChunks::Chunk;
using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

// The digits of n are repeated n + 3 times: valueOf(1) is "value 1111" and valueOf(2) is "value
// 22222". Different numbers therefore give different bytes and different addresses.
QByteArray valueOf(int n)
{
    return QByteArray("value ") + QByteArray::number(n).repeated(n + 3);
}

// The address is computed from the value itself, so the pair passes the hash check of a ciphertext
// batch. A test makes a mismatch by answering addressOf(1) with valueOf(2).
QByteArray addressOf(int n)
{
    return ContentAddressed::keyFor(valueOf(n));
}

// A content store whose commits the test holds, once armed with a promise.
class CommitStore : public MemoryAsyncStore {
public:
    CommitStore(const QString& configPath, Promise<void> loaded)
        : MemoryAsyncStore(configPath, nullptr, loaded, nullptr, std::chrono::milliseconds(0))
    {
    }
    // Unarmed, the call goes on to the memory store. Armed, it is counted and gets the future of
    // the held promise, so the caller's commit stays open until the test sets a result or an
    // exception; the memory store's own commit does not run then.
    QFuture<void> commit() override
    {
        QMutexLocker lock(&_mutex);
        if (!_held)
            return MemoryAsyncStore::commit();
        ++_calls;
        return _held->future();
    }
    // A null pointer brings ordinary commits back. The count is not reset, so waiting for calls()
    // == 1 needs a store that has not yet committed while armed.
    void arm(std::shared_ptr<Promise<void>> held)
    {
        QMutexLocker lock(&_mutex);
        _held = std::move(held);
    }
    int calls() const
    {
        QMutexLocker lock(&_mutex);
        return _calls;
    }

private:
    // Guards both the held promise and the count; mutable so that the const calls() can lock it.
    mutable QMutex _mutex;
    std::shared_ptr<Promise<void>> _held;
    int _calls = 0;
};

class CommitFactory : public DescriptorFixture::TestStoreFactory {
public:
    using TestStoreFactory::TestStoreFactory;
    LoadResult load(const QString& path, QObject* parent) override
    {
        // Stores other than the project's content store stay those of the test factory, so a held
        // commit cannot stall them.
        if (!path.endsWith(QStringLiteral("/content")))
            return TestStoreFactory::load(path, parent);
        Promise<void> loaded;
        auto* made = new CommitStore(QDir(path).filePath("store.json"), loaded);
        // A plain pointer, for the test to arm the store later. The object itself goes into the
        // load result, so this pointer has to be dropped once the project is gone.
        store = made;
        return LoadResult(loaded.future(), StorePointer(made));
    }
    CommitStore* store = nullptr;
};

class BatchSyncTest : public DescriptorFixture::DescriptorTest {
public:
    // The order matters: the hub serves the peer before anything is asked of it, and the project
    // must have its store before a test names one through metadata() or content().
    void SetUp() override
    {
        DescriptorTest::SetUp();
        hub.serve(peer);
        descriptor = create();
        ASSERT_TRUE(descriptor->store());
        downloader = std::make_unique<ContentDownloader>(hub);
    }
    void TearDown() override
    {
        // The downloader goes first and the events it left behind run while the descriptor still
        // exists, because batches hold a plain pointer to that descriptor through their
        // ProjectStoreType.
        downloader.reset();
        drainEvents();
        descriptor.reset();
    }

    ProjectStoreType metadata() { return ProjectStoreType(descriptor.get(), ProjectStoreType::Metadata); }
    ProjectStoreType content() { return ProjectStoreType(descriptor.get(), ProjectStoreType::Content); }
    // Chunks have to be made with the encoder of this project's own merkle buffer, so that the
    // buffer can decode them when it gets them back.
    EncryptedContentAddressed::Encoder encoder() { return descriptor->store()->merkleBuffer().encoder(); }

    // The number is the total since the fixture was set up, not the new calls, so later passes add
    // their own starting count. More calls than asked for also satisfy it, which is why tests
    // drain events and then compare the exact count.
    bool sends(int calls)
    {
        return pumpUntil([&] { return hub.sent() >= calls; });
    }
    // Answers the open call for the key with the value.
    void answerKey(const QByteArray& key, const QByteArray& value)
    {
        // Comparing 32 bytes lets a caller pass either a ciphertext address or a full merkle key,
        // whose first half is the storage key. The lowest matching call is answered, so a key
        // asked for again in a later call would not reach that later call.
        for (int call = 0; call < hub.sent(); ++call) {
            if (hub.keyOf(call) == key.left(32)) {
                hub.answer(call, value);
                return;
            }
        }
        ADD_FAILURE() << "no call for " << key.toHex().constData();
    }

    PeerKey peer{PrivateKey::random().publicKey()};
    ScriptedHub hub;
    std::unique_ptr<ProjectDescriptor> descriptor;
    std::unique_ptr<ContentDownloader> downloader;
};

} // namespace

TEST_F(BatchSyncTest, aCiphertextBatchCountsDistinctKeysWithTheSubjectAndStoresEachOnce)
{
    struct Case {
        ProjectStoreType (BatchSyncTest::*store)();
        const char* name;
    };
    // Shifts the numbers to 11, 12 and 13 in the second pass. With the same keys, answerKey would
    // find the calls of the first pass and leave the new ones open.
    int base = 0;
    for (const Case& c : {Case{&BatchSyncTest::metadata, "metadata"}, Case{&BatchSyncTest::content, "content"}}) {
        SCOPED_TRACE(c.name);
        const int before = hub.sent();
        // Four entries but three distinct keys, the first one repeated at the end.
        const List<QByteArray> keys{addressOf(base + 1), addressOf(base + 2), addressOf(base + 3),
                                    addressOf(base + 1)};
        const QFuture<void> job =
            downloader->syncCiphertextBatch((this->*c.store)(), keys, {peer}, QStringLiteral("three values"));
        // Three calls could be seen before a wrong fourth one goes out; draining the events gives
        // it the chance to show up.
        ASSERT_TRUE(sends(before + 3));
        drainEvents();
        EXPECT_EQ(hub.sent(), before + 3) << "the repeated key is asked for once";

        // Whole percentages rounded down: 1 of 3 is 33, 2 of 3 is 66, 3 of 3 is 100. Counting four
        // keys would give 25 first.
        const int expected[] = {33, 66, 100};
        for (int i = 0; i < 3; ++i) {
            answerKey(addressOf(base + i + 1), valueOf(base + i + 1));
            // Waits after each answer, since answers given together could let the progress jump
            // past a value before it is read.
            ASSERT_TRUE(pumpUntil([&] { return job.progressValue() == expected[i]; })) << job.progressValue();
            EXPECT_EQ(job.progressText(), "three values");
        }
        ASSERT_TRUE(pumpUntil([&] { return job.isFinished(); }));
        EXPECT_EQ(failureOf(job), QString());
        ContentAddressed::Store stored = (this->*c.store)().domain == ProjectStoreType::Metadata
                                             ? descriptor->store()->metadata().ciphertext()
                                             : descriptor->store()->content(true).ciphertext();
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(stored.get(addressOf(base + i)).result(), valueOf(base + i));
        base += 10;
    }
}

TEST_F(BatchSyncTest, aValueThatDoesNotHashToItsKeyFailsTheBatchAndIsNotStored)
{
    const QFuture<void> job = downloader->syncCiphertextBatch(metadata(), {addressOf(1)}, {peer}, "one");
    ASSERT_TRUE(sends(1));
    hub.answer(0, valueOf(2));
    ASSERT_TRUE(pumpUntil([&] { return job.isFinished(); }));
    EXPECT_EQ(failureOf(job), "key doesn't match value's hash");
    drainEvents();
    // Neither the address asked for nor the address the value really has may hold anything.
    EXPECT_FALSE(descriptor->store()->metadata().ciphertext().has(addressOf(1)).result());
    EXPECT_FALSE(descriptor->store()->metadata().ciphertext().has(addressOf(2)).result());
    // A failed batch must also give back its place in the downloader, or the count of running
    // store jobs would stay at one.
    EXPECT_EQ(downloader->inFlightCount(ContentDownloader::Store), 0u);
}

// What storeValue refuses, by throwing (the job fails with the text) before
// any store or hash sees the value.
TEST_F(BatchSyncTest, storeValueRefusesWhatNoBatchAsked)
{
    // One byte above the limit, the smallest size that has to be refused.
    const QByteArray huge(int(ContentSync::largestValueBytes() + 1), 'x');
    const Chunk chunk = MerkleChunks::content(encoder(), 1);
    struct Case {
        const char* name;
        QByteArray key;
        QByteArray value;
        QString message;
    };
    for (bool plaintext : {false, true}) {
        SCOPED_TRACE(plaintext ? "plaintext" : "ciphertext");
        // A plaintext batch is given 64-byte merkle keys but expects answers under the first 32
        // bytes; a ciphertext batch uses the address as it is.
        const QByteArray wanted = plaintext ? chunk.key.left(32) : addressOf(1);
        // Each row breaks one rule: the oversized value comes under a wanted key, and the
        // unrequested value does hash to its key, so the message shows which check refused it.
        const Case cases[] = {
            {"empty value", wanted, QByteArray(), "Key or Value is empty."},
            {"empty key", QByteArray(), valueOf(1), "Key or Value is empty."},
            {"not requested", addressOf(7), valueOf(7), "Received a Key-Value that is not requested."},
            {"larger than any chunk", wanted, huge, "The value is larger than the largest chunk a store takes."},
        };
        // Built directly instead of through the downloader, so that storeValue can be called here
        // and its exception caught.
        std::unique_ptr<ContentSync> job;
        if (plaintext)
            job = std::make_unique<BatchSyncPlaintext>(content(), List<QByteArray>{chunk.key}, List<PeerKey>{peer},
                                                       "p");
        else
            job = std::make_unique<BatchSyncCiphertext>(metadata(), List<QByteArray>{addressOf(1)},
                                                        List<PeerKey>{peer}, "c", *downloader);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The same job takes all the rows, which also shows that a refusal does not end it: a
            // finished job would answer the next row with the text about being finished.
            EXPECT_EQ(thrownMessage([&] { job->storeValue(c.key, c.value, peer); }), c.message);
        }
        EXPECT_EQ(thrownMessage([&] { job->valueStored(QByteArray(), valueOf(1), ContentSync::Self, peer); }),
                  "Key or Value is empty.");

        // A value for an entry already stored is answered at once.
        job->valueStored(wanted, plaintext ? chunk.ciphertext : valueOf(1), ContentSync::Unrelated, peer);
        // The job has a single key, so reporting that one as stored completes it.
        EXPECT_TRUE(job->future().isFinished());
        EXPECT_EQ(thrownMessage([&] { job->storeValue(wanted, valueOf(1), peer); }),
                  "Batch sync is already finshed.");
        EXPECT_EQ(job->remotes(true), List<PeerKey>{peer}) << "an unrelated value credits its remote";
    }

    // A project that left Joining and Active takes nothing.
    BatchSyncPlaintext late(content(), {chunk.key}, {peer}, "p");
    // The state changes after the job was made, and key and value are right, so the state has to
    // be checked when the value arrives.
    descriptor->updateState(ProjectDescriptor::Left);
    EXPECT_EQ(thrownMessage([&] { late.storeValue(chunk.key.left(32), chunk.ciphertext, peer); }),
              "The project is not Active or Joining.");
}

TEST_F(BatchSyncTest, aPlaintextBatchKeepsTheFirstKeyOfAStorageKeyAndHandsValuesToTheMerkleBuffer)
{
    const Chunk first = MerkleChunks::content(encoder(), 1), second = MerkleChunks::content(encoder(), 2);
    // Same storage key, another content key: the first one given wins.
    const QByteArray twin = first.key.left(32) + QByteArray(32, 'z');
    const List<QByteArray> keys{first.key, twin};
    // Both keys share their first 32 bytes, so the job counts one entry.
    EXPECT_EQ(BatchSyncPlaintext(content(), keys, {peer}, "s").total(), 1u);

    TestSupport::LogCapture log;
    const QFuture<void> empty = downloader->syncPlaintextBatch(content(), {}, {peer}, "nothing");
    // No events are run before this check: with nothing to download the future is already finished
    // when it is returned.
    EXPECT_TRUE(empty.isFinished());
    EXPECT_EQ(empty.progressValue(), 100);
    EXPECT_TRUE(log.contains(Severity::Notice, "Started a BatchSyncPlaintext with zero keys to download."));

    const QFuture<void> job = downloader->syncPlaintextBatch(content(), {first.key, twin, second.key}, {peer},
                                                             QStringLiteral("two chunks"));
    ASSERT_TRUE(sends(2));
    drainEvents();
    EXPECT_EQ(hub.sent(), 2) << "one request per storage key";
    // The hub sees the 32-byte storage key alone; the second half of the merkle key stays with the
    // batch.
    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(hub.keyOf(call).size(), 32);

    answerKey(first.key, first.ciphertext);
    // Two entries remain after the twin is merged, so one stored value is 50 percent. Counting
    // three keys would give 33.
    ASSERT_TRUE(pumpUntil([&] { return job.progressValue() == 50; }));
    EXPECT_EQ(job.progressText(), "two chunks");
    answerKey(second.key, second.ciphertext);
    ASSERT_TRUE(pumpUntil([&] { return job.isFinished(); }));
    EXPECT_EQ(failureOf(job), QString());
    EXPECT_EQ(job.progressValue(), 100);

    // In the content store, readable under the full keys.
    MerkleBuffer& buffer = descriptor->store()->merkleBuffer();
    // Chunks pass through the buffer on their way to the store, so the store is read after the
    // buffer has emptied.
    ASSERT_TRUE(pumpUntil([&] { return buffer.bufferSize() == 0; }));
    for (const Chunk& chunk : {first, second}) {
        EXPECT_EQ(descriptor->store()->content(false).ciphertext().get(chunk.key.left(32)).result(),
                  chunk.ciphertext);
        EXPECT_EQ(buffer.get(chunk.key), chunk.plaintext);
    }
}

TEST_F(BatchSyncTest, aPlaintextValueTheMerkleBufferRefusesFailsTheBatch)
{
    const Chunk first = MerkleChunks::content(encoder(), 1), second = MerkleChunks::content(encoder(), 2);
    struct Case {
        const char* name;
        QByteArray key;
        QByteArray value;
        QString message;
    };
    // The key cut to 40 bytes still contains the whole 32-byte storage key, so it is requested
    // like any other and its size is refused when the value comes in.
    const Case cases[] = {
        {"another chunk's ciphertext", first.key, second.ciphertext, "key doesn't match value's hash"},
        {"a key of the wrong size", first.key.left(40), first.ciphertext, "Receiving wrong size key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = hub.sent();
        TestSupport::LogCapture quiet;
        const QFuture<void> job = downloader->syncPlaintextBatch(content(), {c.key}, {peer}, "bad");
        ASSERT_TRUE(sends(before + 1));
        // Calls are numbered from zero, so the count taken before the batch is the index of this
        // batch's own call.
        hub.answer(before, c.value);
        ASSERT_TRUE(pumpUntil([&] { return job.isFinished(); }));
        EXPECT_EQ(failureOf(job), c.message);
        EXPECT_FALSE(descriptor->store()->merkleBuffer().has(first.key));
    }
}

// The batch succeeds only once its values are committed, and fails with the
// commit's error when that fails.
TEST_F(BatchSyncTest, aCiphertextBatchFinishesOnlyAfterItsCommitSucceeds)
{
    CommitFactory factory(_hub.peerKey());
    struct Case {
        const char* name;
        std::function<void(Promise<void>&)> end;
        QString message;
    };
    const Case cases[] = {
        {"commit succeeds", [](Promise<void>& commit) { commit.setResult(); }, QString()},
        {"commit fails",
         [](Promise<void>& commit) { commit.setException(RuntimeException("disk full", {}, HERE)); },
         "disk full"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case, commit0 and commit1, so the second project does
        // not meet the files of the first.
        const QString path = projectsDir().filePath(QStringLiteral("commit%1").arg(n++));
        std::unique_ptr<ProjectDescriptor> project = std::make_unique<ProjectDescriptor>(
            "name", "description", path, cleanupPath(), factory, _template, _hub, projectsDir(), _settings, _realms,
            StreamChunker::smallChunks(), std::nullopt, _eventLog);
        ASSERT_TRUE(project->store());
        ASSERT_TRUE(factory.store);
        auto commit = std::make_shared<Promise<void>>();
        // Armed after the project is made, so commits made while creating it go through normally
        // and are not counted.
        factory.store->arm(commit);

        const int before = hub.sent();
        const ProjectStoreType store(project.get(), ProjectStoreType::Content);
        const QFuture<void> job = downloader->syncCiphertextBatch(store, {addressOf(1), addressOf(2)}, {peer}, "c");
        ASSERT_TRUE(sends(before + 2));
        // The two requests may go out in either order, so the value is chosen by the key of the
        // call.
        hub.answer(before, hub.keyOf(before) == addressOf(1) ? valueOf(1) : valueOf(2));
        hub.answer(before + 1, hub.keyOf(before + 1) == addressOf(1) ? valueOf(1) : valueOf(2));
        ASSERT_TRUE(pumpUntil([&] { return factory.store->calls() == 1; }));
        drainEvents();
        // Progress counts stored values, so it reaches 100 while the future is still open waiting
        // for the commit.
        EXPECT_EQ(job.progressValue(), 100);
        EXPECT_FALSE(job.isFinished()) << "not before the commit";

        c.end(*commit);
        ASSERT_TRUE(pumpUntil([&] { return job.isFinished(); }));
        EXPECT_EQ(failureOf(job), c.message);
        // Disarmed before the project closes; a commit made while closing would otherwise be
        // handed the settled promise, and in the second case its error.
        factory.store->arm(nullptr);
        drainEvents();
        project.reset();
        drainEvents();
        // The store went away with its project. Clearing the pointer also makes the check at the
        // top of the next pass prove that a new store was loaded.
        factory.store = nullptr;
    }
}

} // namespace BatchSyncTestLocal
