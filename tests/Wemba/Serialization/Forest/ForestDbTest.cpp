/*
 * Exercises ForestDb on real files in a temporary directory, from opening and plain reads and
 * writes to counting, listing, compaction, cleaning and recovery. A recurring pattern is to let an
 * instance go out of scope and open the same path again, so that the second look sees what reached
 * the file. Engine failures are armed through ForestEngine::injectFault, which takes no handle, so
 * the shared fixture disarms them after each test. The cleaning tests start from 300 committed
 * keys and use an iterator callback to interfere while clean() runs. The crash tests let a child
 * process kill itself, and the parent then opens what it left.
 */
#include "Support/Thrown.h"
#include "Wemba/Serialization/Forest/ForestDb.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"
#include "Wemba/Util/Utilities.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <functional>

namespace ForestDbTestLocal {

namespace {

using TestSupport::thrownMessage;

// Builds a 32-byte key whose last four bytes hold i with the high byte first, so that byte order
// equals numeric order for non-negative i. For example, key(258) is 0x10, then 27 zero bytes, then
// 00 00 01 02, and it sorts after key(255). The listing tests rely on this order.
QByteArray key(int i)
{
    QByteArray k(32, '\0');
    k[0] = char(0x10);
    k[28] = char(i >> 24);
    k[29] = char(i >> 16);
    k[30] = char(i >> 8);
    k[31] = char(i);
    return k;
}

// Gives each test its own temporary directory and disarms leftover faults, since a fault that
// never fired would otherwise strike an engine call of a later test in the same process.
class ForestDbTest : public ::testing::Test {
protected:
    void TearDown() override { ForestEngine::clearFaults(); }
    // The default lies in a subdirectory that does not exist at first. ForestDb makes it on
    // opening, but a test that writes the file itself through QFile must call mkpath first.
    QString path(const QString& name = "store/forest") const { return _dir.filePath(name); }

    QTemporaryDir _dir;
};

// Nothing is put in the first scope, so the file found afterwards comes from opening and closing
// alone.
TEST_F(ForestDbTest, NewPathMakesParentsAndAnEmptyCommittedFile)
{
    {
        ForestDb db(path("a/b/forest"));
        EXPECT_TRUE(db.isValid());
        EXPECT_EQ(db.keyCount(), 0);
    }
    EXPECT_TRUE(QFile::exists(path("a/b/forest")));
    ForestDb again(path("a/b/forest"));
    EXPECT_EQ(again.keyCount(), 0);
    EXPECT_TRUE(again.keys().isEmpty());
}

// A file whose index is damaged answers "the first key past k" with a key
// that is not past k (found by fuzzing an old "removedProjects" file): the
// key walk still ends, with the keys it could read in ascending order.
TEST_F(ForestDbTest, DamagedIndexEndsTheKeyWalk)
{
    // An 8 KiB database file, compressed (qCompress) and in base64.
    const QByteArray damaged = qUncompress(QByteArray::fromBase64(
        "AAAgAHjaCw70ySxJVUjLL8pNLFEwZhBgYGRkcFBQYGBgYAZiJgYEYARiFjQ+GLgVBZcwYAfMDHrJjLwgxfyrGYBoFIyCUTAKRgFN"
        "wHq2xY81xUWefA47OGe26FnJwDd5aUmryvexh9RrTG42kR0NoUEBWEaDYBTQAfyHAL7RkBgFo2AUUAlojgbBQIBgRnZxQUHGRsGS"
        "xKSc1Oyy7DIm5yBXxxBXhRBHJx9XhewyjWwFJx9/J4WAIE9fx6BIBW/XSB2FMoiYn3+Igl+oj4+mQrhniId/aIhCkH+4pwsXqJPP"
        "w8XAk8DDNRrEo2AUjIJRMApGwSgY7Z2OglEwCkZ7p6NgtHdax7/SYK/l9eOPlic13ZQ4Na/sL9ex/1GyL/Qyk54eVkicHeN2UrLu"
        "5wc21TJdS4dD1xaccTiyXPmHhbvMz7S+bYaSTtoON48fDYiYqWx+MSR3avnh9GM8Ji0Nl37d75ac9p5zyvGfrRuOvjrwwpfLXNFT"
        "2ELjhrFx8Mo5woy6Mmzmdr+j+XKFPj+9u7JkgbnM+8nbbpvmNdip9qjvnRgWuib8pa9Yi6CS4Oxb/y+vvSTVGfoqJ2Pz1BVuLw65"
        "7vc6WsNjfOOC2ravX5/ePXrxhPWZjFgDpkN6ORPb/im03T8lAwBCib/B"));
    // qUncompress returns an empty array for data it can't unpack. Without this check a mangled
    // literal would leave an empty file, and the test would no longer meet a damaged index.
    ASSERT_EQ(damaged.size(), 8192);
    ASSERT_TRUE(QDir().mkpath(path("store")));
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(damaged), damaged.size());
    file.close();
    TestSupport::LogCapture log;
    ForestDb db(path());
    const List<QByteArray> keys = db.keys();
    // Strictly less also rules out a repeated key. With no key or one key the loop does not run,
    // and the test then shows only that keys() returned.
    for (int i = 1; i < keys.size(); ++i)
        EXPECT_LT(keys[i - 1], keys[i]);
}

TEST_F(ForestDbTest, ForeignFileIsRefusedAndLeftAsItIs)
{
    ASSERT_TRUE(QDir().mkpath(path("store")));
    const QByteArray foreign = QByteArray("not a store file at all\n").repeated(300);
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(foreign);
    }
    // The message names only the path. The engine's status travels as a parameter of the
    // exception's first frame, so both places are checked.
    try {
        ForestDb db(path());
        FAIL() << "opened a foreign file";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "Can't open kvs file: " + path());
        EXPECT_EQ(e.event().frames().first().parameters().count("status"), 1u);
    }
    // Reads the whole file back, because a refused open must not have written a header or cut the
    // file short.
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), foreign);
}

TEST_F(ForestDbTest, WritesReadsAndTheKeySizeRule)
{
    ForestDb db(path());
    EXPECT_TRUE(db.put(key(1), "one", true));
    EXPECT_EQ(db.get(key(1)), QByteArray("one"));
    EXPECT_TRUE(db.has(key(1)));
    // has() answers false for an empty key, whereas put() and remove() throw for a key of the
    // wrong size.
    EXPECT_FALSE(db.has(QByteArray()));
    EXPECT_FALSE(db.has(key(2)));
    EXPECT_TRUE(db.get(key(2)).isEmpty());

    // Takes the sizes on either side of 32, so that a check of only a minimum or only a maximum
    // would fail.
    for (int size : {31, 33}) {
        EXPECT_EQ(thrownMessage([&] { db.put(QByteArray(size, 'k'), "v", true); }), "Only fixed keysize of 32 allowed.");
        EXPECT_EQ(thrownMessage([&] { db.remove(QByteArray(size, 'k')); }), "Only fixed keysize of 32 allowed.");
    }
    // One put succeeded and two threw before being counted; the refused removes are not counted
    // either. Reading a counter sets it back to zero, so the next check of Put starts afresh.
    EXPECT_EQ(db.getAndResetCounter(Counter::Put), 1u);
    EXPECT_EQ(db.getAndResetCounter(Counter::Delete), 0u);

    // Not overwritten, not counted.
    EXPECT_TRUE(db.put(key(1), "other", false));
    // The put returned true although it stored nothing, so its result does not tell a caller
    // whether the value was written.
    EXPECT_EQ(db.get(key(1)), QByteArray("one"));
    EXPECT_EQ(db.getAndResetCounter(Counter::Put), 0u);

    // An empty value deletes, counted as a write.
    EXPECT_TRUE(db.put(key(1), QByteArray(), true));
    EXPECT_FALSE(db.has(key(1)));
    EXPECT_EQ(db.getAndResetCounter(Counter::Put), 1u);
    EXPECT_EQ(db.keyCount(), 0);
    // The three get() calls above are the minimum, the one for an absent key included. A lower
    // bound leaves open whether has() counts as a read.
    EXPECT_GE(db.getAndResetCounter(Counter::Get), 3u);
}

// The count of an existing file is the same whether it is first asked for
// before the writes of a session or only after them (new keys, overwritten
// keys, removed and absent keys, a failed write), through a second handle
// on the same file too, and after the file is opened again.
TEST_F(ForestDbTest, TheKeyCountIsRightWhenFirstAskedBeforeOrAfterWrites)
{
    // Each pass uses a file of its own, so the second does not inherit the first one's keys.
    for (const bool askFirst : {true, false}) {
        SCOPED_TRACE(askFirst ? "asked first" : "asked after the writes");
        const QString file = path(askFirst ? "first/forest" : "after/forest");
        {
            // The scope closes this instance, so the next one meets an existing file with five
            // keys and has to find out their number itself.
            ForestDb made(file);
            for (int i = 0; i < 5; ++i)
                ASSERT_TRUE(made.put(key(i), "v", true));
        }
        {
            ForestDb db(file);
            if (askFirst) {
                EXPECT_EQ(db.keyCount(), 5);
            }
            // From 5 keys, the new keys 5 and 6 give 7, and removing key 2 gives 6. Overwriting
            // key 1, the refused overwrite of key 0 and removing the absent key 99 all succeed
            // without changing the count.
            ASSERT_TRUE(db.put(key(5), "new", true));
            ASSERT_TRUE(db.put(key(6), "new", true));
            ASSERT_TRUE(db.put(key(1), "overwritten", true));
            ASSERT_TRUE(db.put(key(0), "kept", false));
            ASSERT_TRUE(db.remove(key(2)));
            ASSERT_TRUE(db.remove(key(99)));
            // The 1 makes the very next Set call fail. It is armed only here so that it strikes
            // the put of key 7, which must not raise the count.
            ForestEngine::injectFault(ForestEngine::Call::Set, 1);
            {
                TestSupport::LogCapture capture;
                EXPECT_FALSE(db.put(key(7), "failed", true));
            }
            ForestEngine::clearFaults();
            EXPECT_EQ(db.keyCount(), 6);
            EXPECT_EQ(db.info().value("keyCount"), "6");
            // The removal goes through the second handle and the count is then asked of the first,
            // so a number remembered by one instance alone would be stale: 6 instead of 5.
            ForestDb second(file);
            EXPECT_EQ(second.keyCount(), 6);
            ASSERT_TRUE(second.remove(key(3)));
            EXPECT_EQ(db.keyCount(), 5);
        }
        EXPECT_EQ(ForestDb(file).keyCount(), 5);
    }
}

// Pins the automatic commit to the 1026th write from both sides. An armed Commit fault serves as
// the probe: commit() fails if it reaches the engine and succeeds if nothing is pending.
TEST_F(ForestDbTest, The1026thWriteCommitsUnlessItFails)
{
    {
        ForestDb db(path());
        for (int i = 0; i < 1026; ++i)
            ASSERT_TRUE(db.put(key(i), "v", true));
        // The 1026th write committed: nothing is pending, so commit() makes no
        // engine call and the armed fault does not fire.
        ForestEngine::injectFault(ForestEngine::Call::Commit, 1);
        EXPECT_TRUE(db.commit());
        // The fault has not fired, so it is still armed and would hit the next commit that reaches
        // the engine.
        ForestEngine::clearFaults();

        // Stops one write short of the next automatic commit, so that the failing put is the
        // 1026th of this round.
        for (int i = 1026; i < 1026 + 1025; ++i)
            ASSERT_TRUE(db.put(key(i), "v", true));
        ForestEngine::injectFault(ForestEngine::Call::Set, 1);
        TestSupport::LogCapture capture;
        EXPECT_FALSE(db.put(key(5000), "v", true));
        EXPECT_TRUE(capture.contains(Severity::Error, "Could not set key."));
        // The failed write counted but did not commit: 1026 writes are pending.
        ForestEngine::injectFault(ForestEngine::Call::Commit, 1);
        // The first call uses up the fault and leaves the writes pending; the second one stores
        // them. Had the failed put committed, nothing would be pending and the first call would
        // return true.
        EXPECT_FALSE(db.commit());
        EXPECT_TRUE(db.commit());
    }
    ForestDb db(path());
    // Gives 2051: the writes survived the failed commit, and key 5000 was never stored.
    EXPECT_EQ(db.keyCount(), 1026 + 1025);
}

TEST_F(ForestDbTest, CommitWithNothingPendingMakesNoEngineCall)
{
    ForestDb db(path());
    // The fault stays armed through the first commit(), which has nothing to do, and fires at the
    // second, after the put. The third finds the write still pending and stores it.
    ForestEngine::injectFault(ForestEngine::Call::Commit, 1);
    EXPECT_TRUE(db.commit());
    db.put(key(1), "v", true);
    EXPECT_FALSE(db.commit());
    EXPECT_TRUE(db.commit());
}

TEST_F(ForestDbTest, DestructorFlushesPendingWrites)
{
    {
        ForestDb db(path());
        db.put(key(7), "seven", true);
        TestSupport::LogCapture capture;
        {
            // The second instance reads a value that the first has not committed yet: instances on
            // the same file in one process see each other's pending writes.
            ForestDb other(path());
            EXPECT_EQ(other.get(key(7)), QByteArray("seven"));
        }
        // Closing another handle leaves this one's writes pending.
    }
    ForestDb db(path());
    EXPECT_EQ(db.get(key(7)), QByteArray("seven"));
}

TEST_F(ForestDbTest, DestructorLogsTheFlush)
{
    // Declared outside the inner scope so that it still records when the destructor of db writes
    // its message.
    TestSupport::LogCapture capture;
    {
        ForestDb db(path());
        db.put(key(7), "seven", true);
    }
    EXPECT_TRUE(capture.contains(Severity::Verbose, "Flushing uncommitted changes to kvs at"));
}

TEST_F(ForestDbTest, ListingsSkipIllegalKeysAndStartAfterTheStartKey)
{
    ForestDb db(path());
    // Written out of order, and key 5 is removed again, so the listing must sort by key and leave
    // removed keys out.
    for (int i : {3, 1, 2, 5})
        db.put(key(i), "v", true);
    db.remove(key(5));
    // A 16-byte key written below the wrapper.
    {
        // Goes straight to the engine because put() throws for 16 bytes. The key starts with 0x11
        // and so sorts after the test's other keys, which start with 0x10.
        ForestEngine::File* file = nullptr;
        ASSERT_EQ(ForestEngine::open(&file, path(), ForestDb::getConfig()), ForestEngine::Success);
        ForestEngine::Kvs* kvs = nullptr;
        ForestEngine::kvsOpenDefault(file, &kvs);
        ASSERT_EQ(ForestEngine::set(kvs, QByteArray(16, '\x11'), "short"), ForestEngine::Success);
        ForestEngine::kvsClose(kvs);
        ForestEngine::close(file);
    }
    TestSupport::LogCapture capture;
    EXPECT_EQ(db.keys(), (List<QByteArray>{key(1), key(2), key(3)}));
    EXPECT_TRUE(capture.contains(Severity::Warning, "Illegal key found of length 16"));
    EXPECT_EQ(db.nextKeys(key(1), 10), (List<QByteArray>{key(2), key(3)}));
    // An empty start key means from the beginning, while a limit of zero or less yields nothing.
    EXPECT_EQ(db.nextKeys(QByteArray(), 1), (List<QByteArray>{key(1)}));
    EXPECT_TRUE(db.nextKeys(QByteArray(), 0).isEmpty());
    EXPECT_TRUE(db.nextKeys(QByteArray(), -1).isEmpty());
    // Only the 16-byte key lies past key(3), so the walk has to skip it and still come back empty.
    EXPECT_TRUE(db.nextKeys(key(3), 10).isEmpty());
}

TEST_F(ForestDbTest, InfoHasExactlyFiveEntriesAndASoundFileIsConsistent)
{
    ForestDb db(path());
    for (int i = 0; i < 50; ++i)
        db.put(key(i), QByteArray(100, 'v'), true);
    db.commit();
    const QMap<QString, QString> info = db.info();
    // QMap returns its keys sorted, so the expected names are in that order and an additional
    // entry would fail the comparison.
    EXPECT_EQ(info.keys(), QStringList({"estimate_space_used", "file_size", "filename", "keyCount", "space_used"}));
    EXPECT_EQ(info.value("keyCount"), "50");
    EXPECT_TRUE(db.verifyConsistency().isEmpty());
    // The values alone take 50 * 100 = 5000 bytes, and the keys come on top.
    EXPECT_GT(db.rawStorageUsed(), 50u * 100u);
}

TEST_F(ForestDbTest, CompactionFollowsTheUtilisationThreshold)
{
    ForestDb db(path());
    for (int i = 0; i < 400; ++i)
        db.put(key(i), QByteArray(1000, 'v'), true);
    db.commit();
    {
        TestSupport::LogCapture capture;
        // compact() returns true here as well, although it rewrote nothing. Only the log tells
        // this case from a real compaction.
        EXPECT_TRUE(db.compact());
        EXPECT_TRUE(capture.contains(Severity::Verbose, "Compaction not necessary on"));
    }
    // Drops 300 of 400 equally large values, so about three quarters of the value data is no
    // longer in use and compaction is due.
    for (int i = 0; i < 300; ++i)
        db.remove(key(i));
    db.commit();
    const uint64_t sizeBefore = db.info().value("file_size").toULongLong();
    {
        TestSupport::LogCapture capture;
        EXPECT_TRUE(db.compact());
        EXPECT_TRUE(capture.contains(Severity::Verbose, "Compaction started on"));
        EXPECT_TRUE(capture.contains(Severity::Verbose, "Compaction done on"));
    }
    EXPECT_LT(db.info().value("file_size").toULongLong(), sizeBefore);
    EXPECT_EQ(db.keyCount(), 100);
    EXPECT_EQ(db.get(key(350)), QByteArray(1000, 'v'));

    ForestEngine::injectFault(ForestEngine::Call::Compact, 1);
    // Leaves ten of the hundred remaining keys, so that compaction is due again and reaches the
    // engine, where the armed fault makes it fail.
    for (int i = 300; i < 390; ++i)
        db.remove(key(i));
    db.commit();
    TestSupport::LogCapture capture;
    EXPECT_FALSE(db.compact());
    EXPECT_TRUE(capture.contains(Severity::Error, "Compaction failed on store"));
}

TEST_F(ForestDbTest, RevisionFilesAreNamedAfterTheFileAndANumber)
{
    ForestDb db(path());
    ForestDb::DbHandle handle;
    ASSERT_TRUE(QDir().mkpath(path("store/sub")));
    // Near misses: a letter after the dot, nothing after the dot, and another base name. The
    // temporary QFile creates each file empty and closes it at the end of the statement.
    for (const char* name : {"forest.x", "forest.", "other.3"})
        QFile(path(QString("store/") + name)).open(QIODevice::WriteOnly);
    EXPECT_TRUE(handle.findRevisionFile(path()).isEmpty());
    // The file lies one directory below the store, so the search descends into subdirectories; it
    // returns the bare file name without the directory.
    QFile(path("store/sub/forest.3")).open(QIODevice::WriteOnly);
    EXPECT_EQ(handle.findRevisionFile(path()), "forest.3");
}

TEST_F(ForestDbTest, ClearLeavesAnOpenEmptyStore)
{
    ForestDb db(path());
    // Left uncommitted, so clear() has to cope with a pending write too.
    db.put(key(1), "v", true);
    EXPECT_TRUE(db.clear());
    EXPECT_TRUE(db.isValid());
    EXPECT_EQ(db.keyCount(), 0);
    EXPECT_TRUE(db.put(key(2), "w", true));
}

// Starts each test with 300 committed keys, 0 to 299. The store is held by pointer so that a test
// can close it before opening the file again. As a member of the derived class it is also
// destroyed before the temporary directory of the base.
class ForestDbCleanTest : public ForestDbTest {
protected:
    void SetUp() override
    {
        _db = std::make_unique<ForestDb>(path());
        for (int i = 0; i < 300; ++i)
            _db->put(key(i), "value-" + QByteArray::number(i), true);
        _db->commit();
    }

    std::unique_ptr<ForestDb> _db;
    std::atomic_bool _stop{false};
};

TEST_F(ForestDbCleanTest, KeepsExactlyTheYieldedKeys)
{
    List<QByteArray> keep;
    // Keeps 0, 3, up to 297, which makes 100 keys. The list is ascending, so it can be compared
    // directly with keys().
    for (int i = 0; i < 300; i += 3)
        keep.append(key(i));
    _db->clean(std::make_shared<TestSupport::KeyListIterator>(keep), _stop);
    EXPECT_EQ(_db->keys(), keep);
    EXPECT_EQ(_db->get(key(99)), QByteArray("value-99"));
    EXPECT_FALSE(QFile::exists(path() + ".cleanup"));
    EXPECT_FALSE(QFile::exists(path() + ".original"));
    _db.reset();
    ForestDb reopened(path());
    EXPECT_EQ(reopened.keyCount(), 100);

    std::atomic_bool stop{false};
    // An iterator that yields nothing means keep nothing: the store ends up empty rather than
    // untouched.
    reopened.clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>()), stop);
    EXPECT_EQ(reopened.keyCount(), 0);
}

TEST_F(ForestDbCleanTest, FailuresLeaveTheStoreAndNoCleanupFile)
{
    const QString missing = thrownMessage([&] {
        // Key 1 exists and key 1000 does not, so the clean has to give up and remove its half-made
        // file while the store keeps its 300 keys.
        _db->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1), key(1000)}), _stop);
    });
    EXPECT_EQ(missing, "Key does not exist in current kvs: " + toBase64Url(key(1000)).left(10));
    EXPECT_EQ(missing.size(), QString("Key does not exist in current kvs: ").size() + 10);
    EXPECT_EQ(_db->keyCount(), 300);
    EXPECT_FALSE(QFile::exists(path() + ".cleanup"));

    _stop = true;
    EXPECT_EQ(thrownMessage([&] {
                  _db->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1)}), _stop);
              }),
              "ForestStore is closing");
    // Lowered again because the cleans below use the same flag and would otherwise stop with the
    // closing message.
    _stop = false;

    // The callback receives the number of the call. Acting on the second one means that clean()
    // has already been to the iterator once and is in the middle of its work.
    auto throwing = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1)}, [](int call) {
        if (call == 2)
            throw RuntimeException("Iterator is aborted", {}, HERE);
    });
    EXPECT_EQ(thrownMessage([&] { _db->clean(throwing, _stop); }), "Iterator is aborted");

    // A write to the store between two batches would be lost by the exchange.
    auto writing = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1)}, [&](int call) {
        if (call == 2)
            _db->put(key(2), "changed", true);
    });
    EXPECT_EQ(thrownMessage([&] { _db->clean(writing, _stop); }), "The store was written during the cleanup, not cleaning");
    EXPECT_EQ(_db->keyCount(), 300);
    // The clean is given up, but the write that stopped it stays.
    EXPECT_EQ(_db->get(key(2)), QByteArray("changed"));
    EXPECT_FALSE(QFile::exists(path() + ".cleanup"));
    EXPECT_TRUE(_db->isValid());
}

TEST_F(ForestDbCleanTest, ACleanWhileAnotherHandleIsOpenMovesTheStoreToTheCleanedFile)
{
    // A second handle keeps the connection to the file that the exchange
    // moves away; the cleaning instance must read and write the new file.
    std::unique_ptr<ForestDb> other = _db->clone();
    _db->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1), key(2)}), _stop);
    EXPECT_EQ(_db->keyCount(), 2);
    EXPECT_FALSE(_db->has(key(5)));
    EXPECT_EQ(_db->keys(), (List<QByteArray>{key(1), key(2)}));
    ASSERT_TRUE(_db->put(key(400), "after the clean", true));
    ASSERT_TRUE(_db->commit());
    // The other instance still holds the file that was moved away: its writes
    // would be lost, so they fail instead of reporting success.
    EXPECT_FALSE(other->put(key(401), "to the old file", true));
    EXPECT_FALSE(other->commit());
    // Both instances are closed before the path is opened again, so the keys come from the file
    // now at that path. Key 401 must be missing, in line with its failed put.
    other.reset();
    _db.reset();
    ForestDb reopened(path());
    EXPECT_EQ(reopened.keys(), (List<QByteArray>{key(1), key(2), key(400)}));
    EXPECT_EQ(reopened.get(key(400)), QByteArray("after the clean"));
}

TEST_F(ForestDbCleanTest, AWriteThroughAnotherInstanceDuringTheCopyStopsTheClean)
{
    // The write goes through a clone, so the clean can't notice it by watching only the writes
    // made through its own instance.
    std::unique_ptr<ForestDb> other = _db->clone();
    auto writing = std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(1)}, [&](int call) {
        if (call == 2) {
            // An ASSERT inside the lambda leaves only the lambda, not the test; the failure is
            // still recorded.
            ASSERT_TRUE(other->put(key(2), "changed elsewhere", true));
        }
    });
    EXPECT_EQ(thrownMessage([&] { _db->clean(writing, _stop); }), "The store was written during the cleanup, not cleaning");
    EXPECT_EQ(_db->keyCount(), 300);
    EXPECT_EQ(_db->get(key(2)), QByteArray("changed elsewhere"));
    EXPECT_FALSE(QFile::exists(path() + ".cleanup"));
}

TEST_F(ForestDbCleanTest, LeftoverCleanupFileIsReplaced)
{
    // The leftover is not a store file, so a clean that opened it to go on with it would fail.
    QFile leftover(path() + ".cleanup");
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write("garbage");
    leftover.close();
    _db->clean(std::make_shared<TestSupport::KeyListIterator>(List<QByteArray>{key(5)}), _stop);
    EXPECT_EQ(_db->keys(), (List<QByteArray>{key(5)}));
}

// Crash states of the exchange, built from real store files.
TEST_F(ForestDbTest, OpenRecoversFromEveryStateOfAnInterruptedExchange)
{
    // The instance ends with the lambda, which flushes its writes, so a complete store file is
    // left. The files get different numbers of keys so that the count after recovery tells which
    // one was taken.
    auto makeStore = [&](const QString& file, int keys) {
        ForestDb db(file);
        for (int i = 0; i < keys; ++i)
            db.put(key(i), "v", true);
    };
    // Stopped after step 9: no file, the original, the complete cleanup file.
    makeStore(path("s1/forest.original"), 10);
    makeStore(path("s1/forest.cleanup"), 4);
    {
        ForestDb db(path("s1/forest"));
        EXPECT_EQ(db.keyCount(), 4);
    }
    EXPECT_FALSE(QFile::exists(path("s1/forest.original")));
    EXPECT_FALSE(QFile::exists(path("s1/forest.cleanup")));

    // Stopped after step 10: the cleaned file and the original.
    makeStore(path("s2/forest"), 4);
    makeStore(path("s2/forest.original"), 10);
    EXPECT_EQ(ForestDb(path("s2/forest")).keyCount(), 4);

    // Only the original left: it goes back, with a Warning, not a new empty store.
    makeStore(path("s3/forest.original"), 10);
    // Starts only now, so that the single Warning counted is the one from putting the original
    // back and not something from the openings above.
    TestSupport::LogCapture capture;
    EXPECT_EQ(ForestDb(path("s3/forest")).keyCount(), 10);
    EXPECT_EQ(capture.count(Severity::Warning), 1);
    EXPECT_FALSE(QFile::exists(path("s3/forest.original")));

    // Only a cleanup file: it is not taken, the store opens empty beside it.
    makeStore(path("s4/forest.cleanup"), 3);
    EXPECT_EQ(ForestDb(path("s4/forest")).keyCount(), 0);
    EXPECT_TRUE(QFile::exists(path("s4/forest.cleanup")));
}

// Runs in the child process and takes the store path as its argument. Ten pending puts stay far
// below the 1026 that would commit by themselves.
TEST_CHILD(forestWriteAndDie)
{
    const QString file = args.value(0);
    ForestDb db(file);
    for (int i = 0; i < 10; ++i)
        db.put(key(i), "committed", true);
    db.commit();
    for (int i = 10; i < 20; ++i)
        db.put(key(i), "pending", true);
    // SIGKILL can't be caught and no destructor runs, so the flush that normally saves pending
    // writes does not happen.
    std::raise(SIGKILL);
    return 0;
}

TEST_F(ForestDbTest, KilledProcessLosesOnlyUncommittedWrites)
{
    const TestSupport::ChildResult result = TestSupport::runChild("forestWriteAndDie", {path()});
    ASSERT_TRUE(result.signaled) << result.err.constData();
    EXPECT_EQ(result.signal, SIGKILL);
    ForestDb db(path());
    EXPECT_EQ(db.keyCount(), 10);
    EXPECT_EQ(db.get(key(3)), QByteArray("committed"));
    EXPECT_TRUE(db.get(key(15)).isEmpty());
}

// Commits ten keys, then writes more pending values than the page cache holds:
// SQLite syncs the journal and writes pages of the open transaction into the
// file before the process dies.
TEST_CHILD(forestSpillAndDie)
{
    ForestDb db(args.value(0));
    for (int i = 0; i < 10; ++i)
        db.put(key(i), "committed", true);
    db.commit();
    // Makes 256 values of 64 KiB, 16 MiB in all, in fewer than 1026 writes, so that the
    // transaction outgrows the cache without being committed automatically.
    for (int i = 10; i < 266; ++i)
        db.put(key(i), QByteArray(65536, char(i)), true);
    std::raise(SIGKILL);
    return 0;
}

// The journal of a transaction cut after it had written into the file is
// rolled back at the next open: the file is as of its last commit.
TEST_F(ForestDbTest, AJournalLeftByAKilledProcessIsRolledBackAtTheNextOpen)
{
    const TestSupport::ChildResult result = TestSupport::runChild("forestSpillAndDie", {path()});
    ASSERT_TRUE(result.signaled) << result.err.constData();
    // These two checks make sure there is something to roll back: a journal that is not empty, and
    // a file over 4 MiB although ten small values were committed. Without them the test could pass
    // with no recovery at all.
    ASSERT_GT(QFileInfo(path() + "-journal").size(), 0);
    ASSERT_GT(QFileInfo(path()).size(), 4 << 20) << "the open transaction wrote nothing into the file";
    {
        ForestDb db(path());
        EXPECT_EQ(db.keyCount(), 10);
        EXPECT_EQ(db.get(key(3)), QByteArray("committed"));
        EXPECT_TRUE(db.get(key(100)).isEmpty());
        EXPECT_TRUE(db.verifyConsistency().isEmpty());
        // The rollback has to shrink the file as well, from over 4 MiB to under 1 MiB, and not
        // merely hide the pending keys.
        EXPECT_LT(QFileInfo(path()).size(), 1 << 20);
    }
    // Opens once more to show that the recovered state lasts and does not depend on the instance
    // that did the rollback.
    ForestDb again(path());
    EXPECT_EQ(again.keyCount(), 10);
    EXPECT_TRUE(again.verifyConsistency().isEmpty());
}

} // namespace

} // namespace ForestDbTestLocal
