// One generation on its own: making, opening and removing it, batch writes,
// values-file ids.

#include "StoreTestSupport.h"

#include "Support/LogCapture.h"

#include <QFileInfo>

namespace StoreInnerTestLocal {

namespace {

using namespace DaraTest;
using Dara::Key;
using Dara::PutQueueEntry;
using Inner = Dara::Store::Inner;

// Works on one generation directly, without a store or its worker around it. The directory does
// not exist until a test calls Inner::initialize().
class DaraInnerTest : public ::testing::Test {
protected:
    QString generation() const { return _dir.filePath("generation"); }
    QString file(const QString& name) const { return QDir(generation()).filePath(name); }
    void touch(const QString& name)
    {
        QFile out(file(name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    }

    QTemporaryDir _dir;
};

// Builds a queue entry as a batch write takes it. The test keeps its own pointer, because the
// outcome of each entry arrives through the promise inside it.
std::shared_ptr<PutQueueEntry> entry(int n, const QByteArray& value)
{
    auto result = std::make_shared<PutQueueEntry>();
    result->key = Key(key(n));
    result->value = value;
    return result;
}

TEST_F(DaraInnerTest, InitializeMakesKeysAndTwoValuesFilesOnlyWhereNothingIs)
{
    Inner::initialize(generation());
    EXPECT_EQ(QDir(generation()).entryList(QDir::Files, QDir::Name), QStringList({"keys", "values.0", "values.1"}));
    EXPECT_EQ(thrownMessage([&] { Inner::initialize(generation()); }),
              "Dara::Inner: initialize: inner path already exists");
    EXPECT_EQ(thrownMessage([&] { Inner absent(_dir.filePath("absent")); }), "Inner path does not exist");

    Inner inner(generation());
    EXPECT_EQ(inner.valuefilePath(0), file("values.0"));
    // The path is worked out from the id alone; no values.42 exists here.
    EXPECT_EQ(inner.valuefilePath(42), file("values.42"));
    EXPECT_EQ(inner.rawStorageUsed(), 8192u);
    EXPECT_EQ(inner.currentValuesFileId(), 0);
}

TEST_F(DaraInnerTest, RemoveDeletesOnlyItsOwnFilesAndFailsWhenOthersStay)
{
    struct Case {
        const char* name;
        QStringList extra;
        bool removed;
    };
    // Inner::remove() deletes values files of any number, so values.7 goes in both of the first
    // cases; ".hidden" alone makes the first one fail.
    const std::vector<Case> cases = {
        {"own files", {"values.7", ".hidden"}, false},
        {"own files only", {"values.7"}, true},
        {"a stranger", {"notes.txt"}, false},
    };
    for (const Case& c : cases) {
        // A case that fails to remove the generation leaves it behind, and initialize() refuses an
        // existing path.
        QDir(generation()).removeRecursively();
        Inner::initialize(generation());
        for (const QString& name : c.extra)
            touch(name);
        TestSupport::LogCapture log;
        const QString outcome = thrownMessage([&] { Inner::remove(generation()); });
        if (c.removed) {
            EXPECT_EQ(outcome, "<nothing thrown>") << c.name;
            EXPECT_FALSE(QFileInfo::exists(generation())) << c.name;
            continue;
        }
        EXPECT_EQ(outcome, "Could not remove Inner completely") << c.name;
        EXPECT_TRUE(log.contains(Severity::Warning, "Could not remove Inner dir: ")) << c.name;
        // Names starting with "." are neither deleted nor reported; strangers are reported.
        QStringList left = c.extra.filter(QRegExp("^(\\.|notes)"));
        // The first case must leave just ".hidden" and the third just "notes.txt", so the
        // generation's own files are gone even when the removal as a whole fails.
        EXPECT_EQ(QDir(generation()).entryList(QDir::Files | QDir::Hidden, QDir::Name), left) << c.name;
        EXPECT_EQ(log.contains(Severity::Warning, "Unknown file found in Inner while trying to remove: "),
                  c.extra.contains("notes.txt"))
            << c.name;
    }
}

TEST_F(DaraInnerTest, ABatchWithAnEmptyValueFailsWholeAndOneWithADuplicateFailsThatEntry)
{
    Inner::initialize(generation());
    Inner inner(generation());
    auto good = entry(1, value(1, 100));
    auto empty = entry(2, QByteArray());
    // One empty value turns down the whole batch before anything is written: the good entry gets
    // the same failure, and the key count and storage stay as in a new generation.
    EXPECT_FALSE(inner.put({good, empty}));
    EXPECT_EQ(failureOf(good->promise.future()), "Dara::Store: Could not put empty value.");
    EXPECT_EQ(failureOf(empty->promise.future()), "Dara::Store: Could not put empty value.");
    EXPECT_EQ(inner.keyCount(), 0u);
    EXPECT_EQ(inner.rawStorageUsed(), 8192u);

    auto first = entry(3, value(3, 10));
    // Has the key of the entry before it but another value, so the get below shows which of the
    // two was kept.
    auto again = entry(3, value(4, 10));
    auto other = entry(5, value(5, 5000));
    // Returns true although one entry fails; a caller has to look at each promise. The two short
    // records take 4096 bytes each and the one of 5000 bytes takes 8192, 16384 in all.
    EXPECT_TRUE(inner.put({first, again, other}));
    EXPECT_EQ(failureOf(first->promise.future()), QString());
    EXPECT_EQ(failureOf(again->promise.future()),
              "Could not insert new Index::Entry into Index::Page: Key already present");
    EXPECT_EQ(failureOf(other->promise.future()), QString());
    EXPECT_EQ(inner.get(Key(key(3))), value(3, 10));
    EXPECT_EQ(inner.get(Key(key(5))), value(5, 5000));
    EXPECT_EQ(inner.getLength(Key(key(5))), 5000u);
    EXPECT_EQ(inner.getLength(Key(key(6))), 0u);
    // The refused value's record stays in the file without an entry.
    EXPECT_EQ(inner.rawStorageUsed(), 8192u + 3 * 4096u + 4096u);
    EXPECT_TRUE(inner.put(Key(key(6)), value(6, 1)));
    EXPECT_TRUE(inner.commit());
}

TEST_F(DaraInnerTest, NewValuesFilesTakeTheFirstFreeIdUpTo99)
{
    Inner::initialize(generation());
    // Made before the generation is opened, so that ids 0, 1 and 3 are taken and 2 is a gap to
    // fill.
    Dara::ValuesFile::initialize(file("values.3"));
    Inner inner(generation());
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(inner.createValuesFile().first);
    // The gap at 2 is used first, then 3 is skipped.
    EXPECT_EQ(ids, std::vector<int>({2, 4, 5}));
    for (int id = 6; id < 100; ++id)
        ASSERT_EQ(inner.createValuesFile().first, id);
    // Ids 0 to 99 are all in use now, so there is none left to give. The 100 empty files take 4096
    // bytes each.
    EXPECT_EQ(thrownMessage([&] { inner.createValuesFile(); }), "Unable to create new ValuesFile");
    EXPECT_EQ(inner.rawStorageUsed(), 100u * 4096u);
}

} // namespace

} // namespace StoreInnerTestLocal
