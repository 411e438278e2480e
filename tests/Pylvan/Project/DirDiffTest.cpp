/*
 * Builds small directory trees in memory and checks how the differences between two of them are
 * reported. A list of items goes through tree(), which inserts them under a root and stores the
 * entry maps in a cache shared by the test's trees. Two such trees go to DirDiff, whose results
 * are compared as sorted texts. The last tests look at the steps beneath: the raw difference by
 * path, the index from content key to paths, and the key of a single entry.
 */
#include "Pylvan/Project/DirDiff.h"

#include "Pylvan/Model/EntryMapCache.h"
#include "Pylvan/Model/File.h"
#include "Support/LogCapture.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

namespace DirDiffTestLocal {

namespace {

using TestSupport::LogCapture;
using DiffResult = DirDiff::DiffResult;

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// One entry of a tree: a file with a size, time and content letter (its
// 64-byte key), or an empty directory.
struct Item {
    // Starts with a slash and is relative to the root. Parents need no item of their own: "/d/e/x"
    // alone also brings /d and /d/e into the tree.
    QString path;
    quint64 size = 0;
    qint64 time = 1000;
    char content = 'a';
    bool dir = false;
};

Item fileAt(const QString& path, quint64 size, char content, qint64 time = 1000)
{
    return Item{path, size, time, content, false};
}

Item dirAt(const QString& path)
{
    // The zero time is only a filler, because tree() gives directories its own dirTime instead.
    return Item{path, 0, 0, 0, true};
}

// Sorts because a set promises no order. Expected lists must therefore be written in text order
// too, for example "Created /new" before "Deleted /old".
QStringList texts(const Set<DiffResult>& results)
{
    QStringList list;
    for (const DiffResult& result : results)
        list.append(result.toString());
    list.sort();
    return list;
}

// Trees whose directories all carry one time and whose entry maps are
// stored, as the trees of stored versions are.
class DirDiffTest : public ::testing::Test {
protected:
    DirPtr tree(const QList<Item>& items, qint64 dirTime = 500)
    {
        const QDateTime time = utc(dirTime);
        auto root = std::make_shared<Dir>("root", time, QByteArray());
        for (const Item& item : items) {
            const QString name = item.path.section('/', -1);
            // A file of size 0 gets an empty key whatever its content letter, so two empty files
            // cannot be told apart by key.
            EntryPtr entry;
            if (item.dir)
                entry = std::make_shared<Dir>(name, time, QByteArray());
            else
                entry = std::make_shared<File>(name, utc(item.time), item.size,
                                               item.size ? QByteArray(64, item.content) : QByteArray());
            // A non-fatal check, because the fatal ASSERT macros only compile in functions
            // returning void.
            EXPECT_TRUE(root->insertEntry(item.path, entry, time)) << item.path.toStdString();
        }
        // Has to follow the insertions so that the stored maps cover them. Without this step a
        // directory with entries would still have an empty key, as ContentKeys shows.
        root->putEntryMap(_cache);
        return root;
    }

    // The equal default times keep the roots from differing. Passing 600 for one side adds
    // "Touched ." to the result.
    QStringList diff(const QList<Item>& from, const QList<Item>& to, qint64 fromTime = 500, qint64 toTime = 500)
    {
        return texts(DirDiff(tree(from, fromTime), tree(to, toTime)).results());
    }

    // Members are built from top to bottom and destroyed in reverse, so the backing stores outlive
    // the Merkle stores made from them, and those outlive the cache. Keep this order.
    TestSupport::MerkleTreeStore _metadataStore;
    TestSupport::MerkleTreeStore _metacontentStore;
    Merkle::Store _metadata{_metadataStore.store()};
    Merkle::Store _metacontent{_metacontentStore.store()};
    EntryMapCache _cache{_metadata, _metacontent};
};

} // namespace

TEST(DirDiffResult, TextForms)
{
    // Origins are printed sorted whatever order they were given in: {"/b", "/a"} reads [/a, /b].
    // The label is singular for one origin, and the final period appears only when origins are
    // listed.
    const struct {
        DiffResult result;
        QString text;
    } cases[] = {
        {DiffResult("/n.txt", DiffResult::Created, {}), "Created /n.txt"},
        {DiffResult(".", DiffResult::Touched, {}), "Touched ."},
        {DiffResult("/b.txt", DiffResult::Moved, {"/a.txt"}), "Moved /b.txt (origin: [/a.txt])."},
        {DiffResult("/c", DiffResult::Copied, {"/b", "/a"}), "Copied /c (origins: [/a, /b])."},
        {DiffResult("/d", DiffResult::Deleted, {}), "Deleted /d"},
        {DiffResult("/e", DiffResult::Changed, {}), "Changed /e"},
        {DiffResult("/u", DiffResult::Undefined, {}), "Undefined /u"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.toString(), c.text);
        EXPECT_EQ(QByteArray(c.result), c.text.toUtf8());
    }
    // Seven names take indexes 0 to 6, so 7 and -1 in the next test are the nearest values outside
    // the list.
    EXPECT_EQ(DiffResult::operationNames(),
              QStringList({"Undefined", "Created", "Deleted", "Changed", "Touched", "Moved", "Copied"}));
}

TEST(DirDiffResult, OperationOutsideTheListReadsUndefined)
{
    LogCapture capture;
    EXPECT_EQ(DiffResult("/x", DiffResult::Operation(7), {}).toString(), "Undefined /x");
    EXPECT_EQ(DiffResult("/x", DiffResult::Operation(-1), {}).toString(), "Undefined /x");
    // Two results give three records, so the count is not one per result. A change in how often
    // the operation is looked up would show here.
    EXPECT_EQ(capture.count(Severity::Bug), 3);
    EXPECT_TRUE(capture.contains(Severity::Bug, "Operation not in operation list, defauling to \"Undefined\"."));
}

TEST(DirDiffResult, EqualWhenTheirTextsAre)
{
    const DiffResult one("/c", DiffResult::Copied, {"/a", "/b"});
    const DiffResult same("/c", DiffResult::Copied, {"/b", "/a"});
    EXPECT_EQ(one, same);
    // Equal values must hash alike, or the set below could keep both and have size 2.
    EXPECT_EQ(qHash(one), qHash(same));
    EXPECT_NE(one, DiffResult("/c", DiffResult::Moved, {"/a", "/b"}));
    EXPECT_EQ((Set<DiffResult>{one, same}).size(), 1);
}

TEST_F(DirDiffTest, EqualTreesGiveNothing)
{
    const QList<Item> items{fileAt("/a.txt", 3, 'a'), fileAt("/d/b.txt", 4, 'b'), dirAt("/e")};
    EXPECT_EQ(diff(items, items), QStringList());
    // The same tree object on both sides must give nothing, just as two separately built equal
    // trees do.
    const DirPtr one = tree(items);
    EXPECT_TRUE(DirDiff(one, one).results().isEmpty());
    EXPECT_TRUE(DirDiff::naiveDiff(one, tree(items), QString()).isEmpty());
}

TEST_F(DirDiffTest, Classification)
{
    const Item a = fileAt("/a.txt", 3, 'a');
    const Item k = fileAt("/k.txt", 5, 'k');
    // Empty entries share the empty key, so their time and kind decide. An empty file with time
    // 777 is moved if the new one also has 777, but gives a creation and a deletion if the new one
    // has 778. An empty directory and an empty file do not match even when both have time 500.
    const struct {
        const char* name;
        QList<Item> from;
        QList<Item> to;
        QStringList expected;
        // Time of the directories in the second tree, against 500 in the first. With 600 the root
        // itself differs and "Touched ." is expected as well.
        qint64 toTime;
    } cases[] = {
        {"created", {a}, {a, fileAt("/n.txt", 2, 'n')}, {"Created /n.txt"}, 500},
        {"renamed", {a, k}, {fileAt("/b.txt", 3, 'a'), k}, {"Moved /b.txt (origin: [/a.txt]).", "Touched ."}, 600},
        {"copied", {a}, {a, fileAt("/b.txt", 3, 'a')}, {"Copied /b.txt (origin: [/a.txt])."}, 500},
        {"copied from two",
         {fileAt("/a", 3, 'x'), fileAt("/b", 3, 'x')},
         {fileAt("/a", 3, 'x'), fileAt("/b", 3, 'x'), fileAt("/c", 3, 'x')},
         {"Copied /c (origins: [/a, /b])."},
         500},
        {"moved onto two deleted",
         {fileAt("/a", 3, 'x'), fileAt("/b", 3, 'x'), k},
         {fileAt("/c", 3, 'x'), k},
         {"Moved /c (origins: [/a, /b])."},
         500},
        {"deleted", {a, k}, {k}, {"Deleted /a.txt"}, 500},
        {"deleted content lives on", {a, k}, {fileAt("/k.txt", 3, 'a')}, {"Changed /k.txt"}, 500},
        {"time of a file", {a}, {fileAt("/a.txt", 3, 'a', 2000)}, {"Touched /a.txt"}, 500},
        {"content of a file", {a}, {fileAt("/a.txt", 3, 'z')}, {"Changed /a.txt"}, 500},
        {"size of a file", {a}, {fileAt("/a.txt", 4, 'a')}, {"Changed /a.txt"}, 500},
        {"file to directory", {fileAt("/x", 3, 'x')}, {fileAt("/x/inner", 3, 'i')}, {"Changed /x"}, 500},
        {"directory to file", {fileAt("/x/inner", 3, 'i')}, {fileAt("/x", 3, 'x')}, {"Changed /x"}, 500},
        {"empty file re-created with its time",
         {fileAt("/old", 0, 0, 777), k},
         {fileAt("/new", 0, 0, 777), k},
         {"Moved /new (origin: [/old])."},
         500},
        {"one empty file behind two moves",
         {fileAt("/old", 0, 0, 777), k},
         {fileAt("/new1", 0, 0, 777), fileAt("/new2", 0, 0, 777), k},
         {"Moved /new1 (origin: [/old]).", "Moved /new2 (origin: [/old])."},
         500},
        {"empty file with another time", {fileAt("/old", 0, 0, 777), k}, {fileAt("/new", 0, 0, 778), k},
         {"Created /new", "Deleted /old"}, 500},
        {"empty directory re-created", {dirAt("/old"), k}, {dirAt("/new"), k}, {"Moved /new (origin: [/old])."}, 500},
        {"empty file is not an empty directory", {dirAt("/old"), k}, {fileAt("/new", 0, 0, 500), k},
         {"Created /new", "Deleted /old"}, 500},
        {"new directory", {a}, {a, fileAt("/d/x", 3, 'x'), fileAt("/d/e/y", 4, 'y')}, {"Created /d"}, 500},
        {"moved directory",
         {fileAt("/d/x", 3, 'x'), fileAt("/d/e/y", 4, 'y'), k},
         {fileAt("/m/x", 3, 'x'), fileAt("/m/e/y", 4, 'y'), k},
         {"Moved /m (origin: [/d])."},
         500},
        {"deleted directory", {a, fileAt("/d/x", 3, 'x'), fileAt("/d/y", 3, 'y')}, {a}, {"Deleted /d"}, 500},
        {"nested change", {fileAt("/d/e/x", 3, 'x')}, {fileAt("/d/e/x", 3, 'z')}, {"Changed /d/e/x"}, 500},
        {"root time alone", {a}, {a}, {"Touched ."}, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the count below covers that case alone.
        LogCapture capture;
        EXPECT_EQ(diff(c.from, c.to, 500, c.toTime), c.expected);
        EXPECT_EQ(capture.count(Severity::Bug), 0);
    }
}

TEST_F(DirDiffTest, DirectoryTimesAloneAreTouches)
{
    const DirPtr from = tree({fileAt("/d/x", 3, 'x'), fileAt("/k", 3, 'k')});
    auto to = from->copyDir();
    // Works on a copy, so the new time does not reach the first tree. The cast is unchecked and
    // relies on /d being a directory.
    auto d = std::static_pointer_cast<const Dir>(from->entryFromPath("/d"))->copyDir();
    d->modificationTime(utc(9000));
    ASSERT_TRUE(to->mergeEntry("/d", d));
    // The content key of /d is unchanged, which makes this a touch and not a change, and neither
    // the root nor /d/x is listed.
    EXPECT_EQ(texts(DirDiff(from, to).results()), QStringList({"Touched /d"}));
}

TEST_F(DirDiffTest, RawDifferenceListsPathsWithBothSides)
{
    const DirPtr from = tree({fileAt("/a", 3, 'a'), fileAt("/d/x", 3, 'x'), fileAt("/gone/y", 3, 'y')});
    const DirPtr to = tree({fileAt("/a", 3, 'b'), fileAt("/d/x", 3, 'x'), fileAt("/new/z", 3, 'z')}, 600);
    const DirDiff::RawDiff raw = DirDiff::naiveDiff(from, to, QString());
    // The keys are compared without sorting, so they must come in path order; "." sorts before "/"
    // by character code. /gone/y and /new/z are absent because a one-sided directory is listed by
    // its top path only.
    EXPECT_EQ(raw.keys(), QStringList({".", "/a", "/d", "/gone", "/new"}));
    // Compares pointers: the entry for "." holds the very roots that were passed in.
    EXPECT_EQ(raw.value(".").first, from);
    EXPECT_EQ(raw.value(".").second, to);
    EXPECT_TRUE(raw.value("/a").first && raw.value("/a").second);
    // Only its time differs: /d is listed, /d/x is not.
    EXPECT_TRUE(raw.value("/d").first->isDir() && raw.value("/d").second->isDir());
    // A side on which the path does not exist is null, so callers must test it before use.
    EXPECT_TRUE(raw.value("/gone").first && !raw.value("/gone").second);
    EXPECT_TRUE(!raw.value("/new").first && raw.value("/new").second);

    // Below a prefix, the root's own time difference is recorded under it.
    EXPECT_EQ(DirDiff::naiveDiff(from, to, "/top").keys(),
              QStringList({"/top", "/top/a", "/top/d", "/top/gone", "/top/new"}));
}

TEST_F(DirDiffTest, OriginIndexHoldsEveryPathByKey)
{
    const DirPtr root = tree({fileAt("/a", 3, 'x'), fileAt("/d/b", 3, 'x'), fileAt("/e", 0, 0), dirAt("/f")});
    const QMultiHash<QByteArray, QString> origins(DirDiff::originHash(root, "/p"));
    // The five are /a, /d, /d/b, /e and /f; the root is not indexed.
    EXPECT_EQ(origins.size(), 5);
    QStringList shared = origins.values(QByteArray(64, 'x'));
    shared.sort();
    EXPECT_EQ(shared, QStringList({"/p/a", "/p/d/b"}));
    QStringList empty = origins.values(QByteArray());
    empty.sort();
    // An empty file and an empty directory land under the same key, so a lookup by key alone
    // cannot tell which kind was found.
    EXPECT_EQ(empty, QStringList({"/p/e", "/p/f"}));
    const DirPtr d = std::static_pointer_cast<const Dir>(root->entryFromPath("/d"));
    EXPECT_EQ(origins.values(d->entryMapKey()), QStringList({"/p/d"}));
}

TEST_F(DirDiffTest, ContentKeys)
{
    const DirPtr root = tree({fileAt("/a", 3, 'x'), fileAt("/d/b", 3, 'y'), dirAt("/e")});
    EXPECT_EQ(DirDiff::contentKey(*root->entryFromPath("/a")), QByteArray(64, 'x'));
    const DirPtr d = std::static_pointer_cast<const Dir>(root->entryFromPath("/d"));
    // Keeps the next comparison from passing merely because both keys are empty.
    EXPECT_FALSE(d->entryMapKey().isEmpty());
    EXPECT_EQ(DirDiff::contentKey(*d), d->entryMapKey());
    EXPECT_EQ(DirDiff::contentKey(*root->entryFromPath("/e")), QByteArray());
    // A directory whose map was never stored has no key yet.
    auto unstored = std::make_shared<Dir>("u", utc(1), QByteArray());
    ASSERT_TRUE(unstored->insertEntry("/x", std::make_shared<File>("x", utc(1), 1, QByteArray(64, 'q')), utc(1)));
    EXPECT_EQ(DirDiff::contentKey(*unstored), QByteArray());
}

} // namespace DirDiffTestLocal
