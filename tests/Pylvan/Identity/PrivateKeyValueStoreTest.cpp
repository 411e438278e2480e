/*
 * Checks that PrivateKeyValueStore returns what was put into it, also after reopening, while the
 * file reveals neither keys nor values and another private key can read nothing. A test closes a
 * store by destroying it, then examines the result through a second store, the raw file bytes,
 * ForestDb or the statistics. Injected ForestEngine faults stand for failing writes, commits and
 * deletions.
 */
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/Forest/ForestDb.h"
#include "Wemba/Serialization/Forest/ForestEngine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

namespace PrivateKeyValueStoreTestLocal {

namespace {

using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// Path and key are fixed for a test, so repeated open() calls reach the same file. Passing a
// different key to open() gives a second view of that file.
class PrivateKeyValueStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }
    void TearDown() override { ForestEngine::clearFaults(); }

    std::unique_ptr<PrivateKeyValueStore> open(const PrivateKey& privateKey, StatisticsCollector* statistics = nullptr)
    {
        // The last argument names the store in its log messages and in its counters, such as
        // StatKvsIdentityGetCount.
        return std::make_unique<PrivateKeyValueStore>(path, privateKey, statistics, "Identity");
    }

    // Every byte of every file below the temporary directory.
    QByteArray allFileBytes() const
    {
        // Hidden files and subdirectories are included so that side files of the engine are
        // searched too. A file that cannot be opened is skipped, so callers should check that the
        // result is not empty.
        QByteArray bytes;
        QDirIterator it(_dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                bytes += file.readAll();
        }
        return bytes;
    }

    QTemporaryDir _dir;
    const QString path = _dir.filePath("identities/identity");
    const PrivateKey key = PrivateKey::random();
};

TEST_F(PrivateKeyValueStoreTest, ValuesRoundTripAndSurviveReopening)
{
    {
        auto store = open(key);
        EXPECT_FALSE(store->has("first"));
        EXPECT_TRUE(store->put("first", "one"));
        EXPECT_TRUE(store->put("second", "two"));
        EXPECT_TRUE(store->put("second", "two again"));
        // Keys of any length, the empty one included.
        EXPECT_TRUE(store->put(QByteArray(1000, 'k'), "long key"));
        EXPECT_TRUE(store->put(QByteArray(), QByteArray(70000, 'v')));
        EXPECT_TRUE(store->has("first"));
        EXPECT_EQ(store->get("first"), "one");
        EXPECT_EQ(store->get("second"), "two again");
        // Five puts leave four values, because the second put under "second" replaced the first.
        EXPECT_EQ(store->values(), (Set<QByteArray>{"one", "two again", "long key", QByteArray(70000, 'v')}));
    }
    auto reopened = open(key);
    EXPECT_EQ(reopened->get("first"), "one");
    EXPECT_EQ(reopened->get("second"), "two again");
    EXPECT_EQ(reopened->get(QByteArray(1000, 'k')), "long key");
    EXPECT_EQ(reopened->get(QByteArray()), QByteArray(70000, 'v'));
    EXPECT_EQ(reopened->values().size(), 4);
    // get() throws for a key that is not stored: there is no encrypted box to open. Code that
    // cannot be sure of a key has to ask has() first.
    EXPECT_EQ(thrownMessage([&] { reopened->get("never stored"); }), "box is too small for encrypted data");
}

TEST_F(PrivateKeyValueStoreTest, FileHoldsNeitherKeysNorValues)
{
    const QByteArray callerKey = "a caller key that must not be seen";
    const QByteArray value = "a value that must not be seen either";
    {
        auto store = open(key);
        ASSERT_TRUE(store->put(callerKey, value));
    }
    const QByteArray bytes = allFileBytes();
    // Without this the two searches below would succeed on no data at all.
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_FALSE(bytes.contains(callerKey));
    EXPECT_FALSE(bytes.contains(value));

    // The file's one key is a 32-byte hash, its value a box 40 bytes longer.
    ForestDb db(path);
    // ForestDb reads the entries as they lie in the file, before the store has decrypted them.
    const List<QByteArray> keys = db.keys();
    ASSERT_EQ(keys.size(), 1);
    EXPECT_EQ(keys.first().size(), 32);
    EXPECT_EQ(db.get(keys.first()).size(), value.size() + 40);
}

// values() returns a set, so its size can be smaller than the number of entries.
TEST_F(PrivateKeyValueStoreTest, EqualValuesUnderTwoKeysAreListedOnce)
{
    auto store = open(key);
    ASSERT_TRUE(store->put("a", "same"));
    ASSERT_TRUE(store->put("b", "same"));
    EXPECT_EQ(store->values(), Set<QByteArray>{"same"});
}

// Two private keys can share one file. The caller key "one" is not found under the other key, so
// the stored form of a key depends on the private key as well.
TEST_F(PrivateKeyValueStoreTest, AnotherKeyReadsNothing)
{
    {
        auto store = open(key);
        for (const char* name : {"one", "two", "three"})
            ASSERT_TRUE(store->put(name, name));
    }
    const PrivateKey otherKey = PrivateKey::random();
    auto other = open(otherKey);
    EXPECT_FALSE(other->has("one"));
    LogCapture capture;
    EXPECT_TRUE(other->values().isEmpty());
    // values() tries each of the three entries and goes on after a failure, which gives one
    // warning per entry instead of an exception.
    EXPECT_EQ(capture.count(Severity::Warning), 3);
    for (const LogEvent& event : capture.events()) {
        if (event.severity != Severity::Warning)
            continue;
        EXPECT_EQ(event.messageTemplate, "Couldn't decrypt value in {_statName}");
        EXPECT_EQ(event.variables.value("_statName").toString(), "Identity");
        EXPECT_EQ(event.variables.value("e.message()").toString(), "Could not decrypt message");
    }
    // What the other key writes stands beside the first key's entries.
    ASSERT_TRUE(other->put("one", "other"));
    // Both entries for "one" exist side by side, and neither store overwrites the other's.
    EXPECT_EQ(other->get("one"), "other");
    other.reset();
    EXPECT_EQ(open(key)->get("one"), "one");
}

// remove() reports whether the deletion was committed, not whether there was something to delete.
TEST_F(PrivateKeyValueStoreTest, RemoveCommitsWhetherOrNotTheKeyIsStored)
{
    {
        auto store = open(key);
        ASSERT_TRUE(store->put("kept", "1"));
        ASSERT_TRUE(store->put("gone", "2"));
        EXPECT_TRUE(store->remove("gone"));
        EXPECT_FALSE(store->has("gone"));
        EXPECT_TRUE(store->remove("never stored"));
        EXPECT_EQ(store->values(), Set<QByteArray>{"1"});
    }
    auto reopened = open(key);
    EXPECT_FALSE(reopened->has("gone"));
    EXPECT_TRUE(reopened->has("kept"));
}

// The counts reach the collector when the store is destroyed, hence the inner blocks, which end
// before the values are read.
TEST_F(PrivateKeyValueStoreTest, DestructionReportsGetsAndDeletes)
{
    auto settings = Settings::fromMap({});
    StatisticsCollector statistics(*settings, false);
    {
        auto store = open(key, &statistics);
        ASSERT_TRUE(store->put("a", "1"));
        ASSERT_TRUE(store->put("b", "2"));
        store->get("a");
        store->values(); // one get per stored entry
        store->remove("a");
        store->remove("never stored");
    }
    // One direct get plus two from values(), which found "a" and "b", make 3. Both removals count,
    // including the one of a key that was not stored.
    EXPECT_EQ(statistics.getValue("StatKvsIdentityGetCount"), "3");
    EXPECT_EQ(statistics.getValue("StatKvsIdentityDeleteCount"), "2");
    // The counts were reset when read: a second store adds only its own.
    {
        auto store = open(key, &statistics);
        store->get("b");
    }
    // The collector adds up over stores: 3 + 1 = 4 gets, and no further deletions.
    EXPECT_EQ(statistics.getValue("StatKvsIdentityGetCount"), "4");
    EXPECT_EQ(statistics.getValue("StatKvsIdentityDeleteCount"), "2");
    // Without a collector nothing is reported.
    {
        auto store = open(key);
        store->get("b");
        store->remove("b");
    }
    EXPECT_EQ(statistics.getValue("StatKvsIdentityGetCount"), "4");
    EXPECT_EQ(statistics.getValue("StatKvsIdentityDeleteCount"), "2");
}

TEST_F(PrivateKeyValueStoreTest, FailedWritesAreReported)
{
    auto store = open(key);
    ASSERT_TRUE(store->put("kept", "old"));

    // A write the file refuses is a failed put, though the commit after it succeeds.
    ForestEngine::injectFault(ForestEngine::Call::Set, 1);
    // Each injected fault is spent by the call that meets it, so it has to be set again for the
    // next put.
    EXPECT_FALSE(store->put("new", "value"));
    EXPECT_FALSE(store->has("new"));
    ForestEngine::injectFault(ForestEngine::Call::Set, 1);
    EXPECT_FALSE(store->put("kept", "replaced"));
    // A failed replacement leaves the earlier value readable.
    EXPECT_EQ(store->get("kept"), "old");

    // Here the write goes through and the commit fails, which must also make put() return false.
    ForestEngine::injectFault(ForestEngine::Call::Commit, 1);
    EXPECT_FALSE(store->put("new", "value"));

    // A refused removal does not commit and keeps the entry.
    ForestEngine::injectFault(ForestEngine::Call::Delete, 1);
    EXPECT_FALSE(store->remove("kept"));
    EXPECT_TRUE(store->has("kept"));
    store.reset();
    // Reopening shows that the refused replacement and the refused removal left the file's entry
    // as it was.
    EXPECT_EQ(open(key)->get("kept"), "old");
}

} // namespace

} // namespace PrivateKeyValueStoreTestLocal
