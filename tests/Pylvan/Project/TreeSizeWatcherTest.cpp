/*
 * Compares the sizes TreeSizeWatcher reports for directory trees with a fresh walk or with known
 * sums while files change on disk. The fixture builds a small tree with visible and hidden
 * entries, and the tests alter it step by step. Besides sizes they check the refresh generation,
 * which must grow when a size has changed and stay put when nothing is noticed, and the number of
 * watched directories. The cases are a watched tree under many kinds of change, a root that cannot
 * be watched at first, and several trees over the same directories.
 */
#include "Pylvan/Project/TreeSizeWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace TreeSizeWatcherTestLocal {

namespace {

// The tree's bytes, walked here on every call.
qint64 walkedSize(const QString& path)
{
    const QFileInfo root(path);
    // The link check is needed because exists() follows links: a root that links to a full
    // directory still counts 0.
    if (root.isSymLink() || !root.exists())
        return 0;
    if (root.isFile())
        return root.size();
    qint64 sum = 0;
    for (const QFileInfo& info : QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Hidden entries and links are left out at each level below the root, while the root's own
        // name is not tested for a leading dot.
        if (info.fileName().startsWith('.') || info.isSymLink())
            continue;
        sum += info.isDir() ? walkedSize(info.filePath()) : info.size();
    }
    return sum;
}

// WriteOnly replaces the contents of an existing file, Append adds to them. The file is closed on
// return, so the bytes are visible to the next size asked. The directory must already exist.
void writeTreeFile(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Gives each test a new tree whose visible files hold 100 + 20 + 3 = 123 bytes in three visible
// directories: the root, a and a/b.
class TreeSizeWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _root = QDir(_dir.filePath("tree"));
        ASSERT_TRUE(_root.mkpath("a/b"));
        writeTreeFile(_root.filePath("top"), QByteArray(100, 't'));
        writeTreeFile(_root.filePath("a/middle"), QByteArray(20, 'm'));
        writeTreeFile(_root.filePath("a/b/bottom"), QByteArray(3, 'b'));
        // The hidden kilobytes are large on purpose of the sum: counting one would show as 1123,
        // counting both as 2123.
        writeTreeFile(_root.filePath(".hidden"), QByteArray(1000, 'h'));
        ASSERT_TRUE(_root.mkpath(".hiddenDir"));
        writeTreeFile(_root.filePath(".hiddenDir/inside"), QByteArray(1000, 'h'));
    }

    QTemporaryDir _dir;
    QDir _root;
};

// Each change shows in the very next size, against a walk of the same tree.
TEST_F(TreeSizeWatcherTest, EveryChangeShowsAtOnce)
{
    TreeSizeWatcher watcher;
    const std::shared_ptr<TreeSizeWatcher::Tree> tree = watcher.watch(_root.path());
    ASSERT_EQ(tree->size(), 123);
    EXPECT_EQ(watcher.watchedDirectories(), 3u);
    // Lies beside the tree in the same temporary directory, so a rename moves a directory out of
    // the tree and back as a whole.
    const QString outside = _dir.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    // The order matters, as each change starts from what the earlier ones left: a/new becomes
    // c/new, which the link points to, and c/d returns as a/b/d and goes when a is removed. The
    // total runs from 123 through 128, 168, 150, 159, 170 and 174 down to 9, the size of c/new.
    const std::vector<Change> changes{
        {"appended", [&] { writeTreeFile(_root.filePath("top"), "12345", QIODevice::Append); }},
        {"grown deep down", [&] { writeTreeFile(_root.filePath("a/b/bottom"), QByteArray(40, 'x'), QIODevice::Append); }},
        {"truncated", [&] { ASSERT_TRUE(QFile::resize(_root.filePath("a/middle"), 2)); }},
        {"created", [&] { writeTreeFile(_root.filePath("a/new"), QByteArray(9, 'n')); }},
        {"new directory written at once",
         [&] {
             // Directories and file appear without a size being asked in between, so the file has
             // to be counted although its directory was new as well.
             ASSERT_TRUE(_root.mkpath("c/d"));
             writeTreeFile(_root.filePath("c/d/deep"), QByteArray(11, 'd'));
         }},
        {"written in the new directory", [&] { writeTreeFile(_root.filePath("c/d/deep"), "more", QIODevice::Append); }},
        {"hidden entries", [&] {
             // Neither write may alter the size, so the loop makes no demand on the generation
             // here.
             writeTreeFile(_root.filePath("c/.secret"), QByteArray(50, 's'));
             writeTreeFile(_root.filePath(".hiddenDir/inside"), "more", QIODevice::Append);
         }},
        {"renamed inside", [&] { ASSERT_TRUE(QFile::rename(_root.filePath("a/new"), _root.filePath("c/new"))); }},
        {"directory moved out", [&] { ASSERT_TRUE(QDir().rename(_root.filePath("c/d"), outside + "/d")); }},
        {"written in the moved directory", [&] { writeTreeFile(outside + "/d/deep", "zz", QIODevice::Append); }},
        {"moved in", [&] { ASSERT_TRUE(QDir().rename(outside + "/d", _root.filePath("a/b/d"))); }},
        {"written after moving in", [&] { writeTreeFile(_root.filePath("a/b/d/deep"), "y", QIODevice::Append); }},
        {"removed", [&] { ASSERT_TRUE(QFile::remove(_root.filePath("top"))); }},
        {"directory removed", [&] { ASSERT_TRUE(QDir(_root.filePath("a")).removeRecursively()); }},
        {"link made", [&] { ASSERT_TRUE(QFile::link(_root.filePath("c/new"), _root.filePath("link"))); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const qint64 before = tree->size();
        const quint64 generation = watcher.refreshGeneration();
        change.apply();
        // Asked before the size, so the generation itself has to reveal the change. The later
        // comparison then shows that asking for sizes does not move it.
        const quint64 changed = watcher.refreshGeneration();
        // Starts with the opposite of the expected value, so the check fails if size() leaves it
        // untouched.
        bool kept = false;
        const qint64 after = tree->size(false, &kept);
        EXPECT_EQ(after, walkedSize(_root.path()));
        EXPECT_TRUE(kept);
        // A size kept under one generation is only right while it lasts.
        if (after != before)
            EXPECT_GT(changed, generation);
        // And again, as kept, under the same generation.
        EXPECT_EQ(tree->size(), walkedSize(_root.path()));
        EXPECT_EQ(watcher.refreshGeneration(), changed);
    }
}

// A root that is missing, a file or a link is walked each time: it may turn
// into a directory without an event in any watched one.
TEST_F(TreeSizeWatcherTest, RootsThatCannotBeWatchedAreWalkedEachTime)
{
    TreeSizeWatcher watcher;
    const QString missing = _dir.filePath("later");
    const std::shared_ptr<TreeSizeWatcher::Tree> tree = watcher.watch(missing);
    bool kept = true;
    EXPECT_EQ(tree->size(true, &kept), 0);
    EXPECT_FALSE(kept);
    EXPECT_EQ(watcher.watchedDirectories(), 0u);
    const quint64 generation = watcher.refreshGeneration();
    writeTreeFile(missing, QByteArray(7, 'f'));
    // No event tells of it: only the walk sees it, never a kept size.
    EXPECT_EQ(watcher.refreshGeneration(), generation);
    EXPECT_EQ(tree->size(true, &kept), 7);
    EXPECT_FALSE(kept);
    ASSERT_TRUE(QFile::remove(missing));
    // The link leads to the full tree of 123 bytes, yet the expected size is 0.
    ASSERT_TRUE(QFile::link(_root.path(), missing));
    EXPECT_EQ(tree->size(), 0);
    ASSERT_TRUE(QFile::remove(missing));
    // The whole tree takes the place of the missing root. From here on its files must be addressed
    // through `missing`, since the old path no longer exists.
    ASSERT_TRUE(QDir().rename(_root.path(), missing));
    EXPECT_EQ(tree->size(true, &kept), 123);
    EXPECT_TRUE(kept);
    // Now watched.
    EXPECT_EQ(watcher.watchedDirectories(), 3u);
    writeTreeFile(missing + "/a/b/bottom", "1", QIODevice::Append);
    EXPECT_EQ(tree->size(), 124);
}

// Two trees may hold the same directories: each follows its changes, and the
// watches end with the last of them.
TEST_F(TreeSizeWatcherTest, TreesSharingDirectories)
{
    TreeSizeWatcher watcher;
    std::shared_ptr<TreeSizeWatcher::Tree> whole = watcher.watch(_root.path());
    std::shared_ptr<TreeSizeWatcher::Tree> part = watcher.watch(_root.filePath("a"));
    std::shared_ptr<TreeSizeWatcher::Tree> same = watcher.watch(_root.path());
    EXPECT_EQ(whole->size(), 123);
    EXPECT_EQ(part->size(), 23);
    EXPECT_EQ(same->size(), 123);
    // Three trees name eight directories in total, but a directory shared between trees counts
    // once.
    EXPECT_EQ(watcher.watchedDirectories(), 3u);

    const quint64 generation = watcher.refreshGeneration();
    same.reset();
    // A tree gone (or added) changes the generation: sums over trees change.
    EXPECT_GT(watcher.refreshGeneration(), generation);
    writeTreeFile(_root.filePath("a/b/bottom"), "22", QIODevice::Append);
    // The size(false) calls below come after an explicit refresh. Two more bytes in a/b/bottom
    // must reach both trees: 123 becomes 125 and 23 becomes 25.
    watcher.refresh();
    EXPECT_EQ(whole->size(false), 125);
    EXPECT_EQ(part->size(false), 25);
    whole.reset();
    // The root was held by `whole` alone once `same` had gone; a and a/b stay watched for `part`.
    EXPECT_EQ(watcher.watchedDirectories(), 2u);
    writeTreeFile(_root.filePath("a/middle"), "1", QIODevice::Append);
    EXPECT_EQ(part->size(), 26);
    part.reset();
    EXPECT_EQ(watcher.watchedDirectories(), 0u);
}

} // namespace

} // namespace TreeSizeWatcherTestLocal
