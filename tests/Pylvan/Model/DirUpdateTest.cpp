/*
 * Checks changes to a directory tree: inserting, updating, deleting, merging, making paths and
 * restoring. A test takes a private copy of a stored tree, or builds its own, changes it by path,
 * and then looks at the sizes, times and keys of the directories along that path. Sizes add up to
 * the root, while the time given to a change reaches only some directories, depending on the
 * operation. The older tree is checked as well, because trees may share entries and a change must
 * not reach one that others still hold.
 */
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace DirUpdateTestLocal {

namespace {

using TestSupport::LogCapture;

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

const QByteArray key64(64, 'k');

// A file of size 0 gets an empty key; with any other size it gets the shared 64-byte key.
std::shared_ptr<File> file(const QString& name, quint64 size = 3, qint64 msecs = 1000)
{
    return std::make_shared<File>(name, utc(msecs), size, size ? key64 : QByteArray());
}

// The result is null when the path leads nowhere or to a file, so tests assert it before use
// wherever the directory might be missing.
std::shared_ptr<const Dir> subdir(const DirPtr& root, const QString& path)
{
    return std::dynamic_pointer_cast<const Dir>(root->entryFromPath(path));
}

// A root holding /a/b/c.txt (5 bytes) and /a/keep (3 bytes), made at time 100
// with its stored key set, as a loaded version would be.
class DirUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto root = std::make_shared<Dir>("root", utc(100), QByteArray());
        ASSERT_TRUE(root->insertEntry("/a/b/c.txt", file("c.txt", 5, 50), utc(100)));
        ASSERT_TRUE(root->insertEntry("/a/keep", file("keep", 3, 50), utc(100)));
        // The key is set last, because an insert empties the root's key.
        root->setEntryMapKey(QByteArray(64, 'r'));
        stored = root;
    }

    // Tests change a copyDir() of this tree and use this one as the unchanged state to compare
    // with. It holds 5 + 3 = 8 bytes.
    DirPtr stored;
};

} // namespace

TEST(DirUpdateEmpty, InsertCreatesParentsAtTheGivenTime)
{
    // The root starts with time 0 and a key, so that the new time and the emptied key both show as
    // changes.
    auto root = std::make_shared<Dir>("root", utc(0), QByteArray(64, 'r'));
    const QDateTime t = utc(12345);
    ASSERT_TRUE(root->insertEntry("/a/b/c.txt", file("c.txt", 5, 1), t));
    const auto a = subdir(root, "/a");
    const auto b = subdir(root, "/a/b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->modificationTime(), t);
    EXPECT_EQ(b->modificationTime(), t);
    EXPECT_EQ(root->modificationTime(), t);
    EXPECT_EQ(root->filesize(), 5u);
    EXPECT_EQ(a->filesize(), 5u);
    EXPECT_EQ(b->filesize(), 5u);
    EXPECT_TRUE(root->entryMapKey().isEmpty());
    // The given time goes to the directories only; the file keeps its own time of 1.
    EXPECT_EQ(root->entryFromPath("/a/b/c.txt")->modificationTime(), utc(1));
}

TEST_F(DirUpdate, DeleteStampsOnlyTheParentAndSharesNothingWithTheOldTree)
{
    auto root = stored->copyDir();
    const QDateTime t = utc(999);
    ASSERT_TRUE(root->deleteEntry("/a/b/c.txt", t));
    const auto a = subdir(root, "/a");
    const auto b = subdir(root, "/a/b");
    ASSERT_TRUE(a && b);
    // Only "b", which lost the entry, gets the new time. Compare the insert above, where the
    // created parents and the root were all stamped.
    EXPECT_EQ(b->modificationTime(), t);
    EXPECT_EQ(a->modificationTime(), utc(100));
    EXPECT_EQ(root->modificationTime(), utc(100));
    EXPECT_EQ(b->filesize(), 0u);
    EXPECT_TRUE(b->entries().isEmpty()) << "an emptied directory stays";
    EXPECT_EQ(a->filesize(), 3u);
    // The size change travels all the way up though the time does not: 8 - 5 = 3. The root's key
    // is emptied as well, even with its time unchanged.
    EXPECT_EQ(root->filesize(), 3u);
    EXPECT_TRUE(root->entryMapKey().isEmpty());

    // The older root still has everything.
    EXPECT_EQ(stored->filesize(), 8u);
    EXPECT_EQ(stored->entryMapKey(), QByteArray(64, 'r'));
    EXPECT_NE(stored->entryFromPath("/a/b/c.txt"), nullptr);
    EXPECT_FALSE(*stored == *root);
    EXPECT_EQ(subdir(stored, "/a/b")->filesize(), 5u);
}

TEST_F(DirUpdate, UpdateCarriesSizeChangesAndReplacesFilesByDirs)
{
    auto root = stored->copyDir();
    // The root grows by the difference, not by the new size: 8 - 5 + 50 = 53. The new "/x/y" then
    // adds 2 and makes 55.
    ASSERT_TRUE(root->updateEntry("/a/b/c.txt", file("c.txt", 50), utc(200)));
    EXPECT_EQ(root->filesize(), 53u);
    EXPECT_EQ(subdir(root, "/a")->filesize(), 53u);
    ASSERT_TRUE(root->updateEntry("/x/y", file("y", 2), utc(200))) << "a missing path gets its parents";
    EXPECT_EQ(root->filesize(), 55u);

    // A second update on the same private root changes it in place.
    const Dir* aBefore = subdir(root, "/a").get();
    ASSERT_TRUE(root->updateEntry("/a/keep", file("keep", 4), utc(300)));
    // The address is compared, not the contents: "a" became private to this root in the first
    // update, so it needs no second copy. The size goes from 55 to 56 as "keep" grows from 3 to 4.
    EXPECT_EQ(subdir(root, "/a").get(), aBefore);
    EXPECT_EQ(root->filesize(), 56u);

    LogCapture capture;
    // A file may not take the place of a directory, which would drop everything below it. The
    // reverse is allowed further down, where the empty directory replaces the 4 bytes of "keep"
    // and leaves 52.
    EXPECT_FALSE(root->updateEntry("/a/b", file("b"), utc(300)));
    EXPECT_TRUE(capture.contains(Severity::Error, "Can't insert a File over a Dir."));
    EXPECT_EQ(root->filesize(), 56u);
    auto replacement = std::make_shared<Dir>("keep", utc(300), QByteArray());
    EXPECT_TRUE(root->updateEntry("/a/keep", replacement, utc(300)));
    EXPECT_TRUE(root->entryFromPath("/a/keep")->isDir());
    EXPECT_EQ(root->filesize(), 52u);
}

TEST_F(DirUpdate, Refusals)
{
    auto root = stored->copyDir();
    // One row per refusal: the call, which must answer false, and the severity and text it must
    // log.
    struct Case {
        const char* what;
        std::function<bool()> call;
        Severity severity;
        QString log;
    };
    const QDateTime t = utc(5);
    // The lambdas hold root and t by reference and run only in the loop below. All rows work on
    // the same root, so a refusal that changed something would show in the comparison after the
    // loop.
    const std::vector<Case> cases{
        {"bad operation", [&] { return root->update("/z", Dir::UpdateOperation(4), file("z"), t); }, Severity::Bug,
         "Invalid update operation."},
        {"remove with entry", [&] { return root->update("/z", Dir::Remove, file("z"), t); }, Severity::Bug,
         "Entry must be nullptr in a remove operation."},
        {"create without entry", [&] { return root->update("/z", Dir::Create, nullptr, t); }, Severity::Bug,
         "Entry can't be nullptr in a create operation."},
        {"update without entry", [&] { return root->update("/z", Dir::Update, nullptr, t); }, Severity::Bug,
         "Entry can't be nullptr in an update operation."},
        {"root path", [&] { return root->insertEntry("/", file("z"), t); }, Severity::Error,
         "Path should start with a '/' and should be larger than one char."},
        {"relative path", [&] { return root->insertEntry("z", file("z"), t); }, Severity::Error,
         "Path should start with a '/' and should be larger than one char."},
        {"empty component", [&] { return root->insertEntry("/a//z", file("z"), t); }, Severity::Error,
         "Path is invalid."},
        {"other name", [&] { return root->insertEntry("/a/y", file("z"), t); }, Severity::Error,
         "Path and entry name should not differ."},
        {"nothing to remove", [&] { return root->deleteEntry("/a/nothing", t); }, Severity::Error,
         "No entry found to remove."},
        {"overwrite", [&] { return root->insertEntry("/a/keep", file("keep"), t); }, Severity::Error,
         "Unable to overwrite an entry in for Create operation."},
        {"through a file", [&] { return root->insertEntry("/a/keep/z", file("z"), t); }, Severity::Error,
         "Entry must be a dir when it's not final in the path."},
        {"merge without parent", [&] { return root->mergeEntry("/q/z", file("z")); }, Severity::Bug,
         "Can't do 'mkpath' in a Dir::mergeEntry."},
        {"merge removing nothing", [&] { return root->mergeEntry("/a/nothing", nullptr); }, Severity::Error,
         "No entry found to remove."},
        {"null time", [&] { return root->insertEntry("/z", file("z"), QDateTime()); }, Severity::Error,
         "The update time is invalid."},
        {"null time on remove", [&] { return root->deleteEntry("/a/keep", QDateTime()); }, Severity::Error,
         "The update time is invalid."},
        {"null time for a path", [&] { return root->mkPath("/n", QDateTime()); }, Severity::Error,
         "The update time is invalid."},
        {"entry without invariant", [&] { return root->insertEntry(EntryPtr(), t); }, Severity::Bug,
         "Invariant \"!entry\" failed"},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh capture, so a message logged by an earlier row can't satisfy a
        // later one.
        LogCapture capture;
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_TRUE(capture.contains(c.severity, c.log)) << c.what << ": " << capture.messages().join("|").toStdString();
    }
    EXPECT_TRUE(*root == *stored) << "no refusal changed anything";
    EXPECT_EQ(root->filesize(), 8u);
    EXPECT_EQ(root->modificationTime(), utc(100));
}

TEST_F(DirUpdate, MergeKeepsTimes)
{
    auto root = stored->copyDir();
    const auto before = subdir(root, "/a");
    // mergeEntry takes no time and stamps nothing: the size rises to 8 + 7 = 15 while the times
    // stay at 100. It doesn't create missing parents either, as the refusals show.
    ASSERT_TRUE(root->mergeEntry("/a/new", file("new", 7)));
    EXPECT_EQ(root->modificationTime(), utc(100));
    EXPECT_EQ(subdir(root, "/a")->modificationTime(), before->modificationTime());
    EXPECT_EQ(root->filesize(), 15u);
    // A null entry means removal in a merge, and it too leaves the parent's time alone.
    ASSERT_TRUE(root->mergeEntry("/a/new", nullptr));
    EXPECT_EQ(root->filesize(), 8u);
    EXPECT_EQ(subdir(root, "/a")->modificationTime(), before->modificationTime());
}

TEST_F(DirUpdate, TimesAreStoredInUtc)
{
    auto root = stored->copyDir();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(777, Qt::OffsetFromUTC, 7200);
    // The parent is stamped with the given time, which arrives two hours ahead of UTC and must be
    // converted before it is stored. The instant, 777 ms after the epoch, stays the same.
    ASSERT_TRUE(root->insertEntry("/a/z", file("z"), local));
    const auto a = subdir(root, "/a");
    EXPECT_EQ(a->modificationTime(), utc(777));
    EXPECT_EQ(a->modificationTime().timeSpec(), Qt::UTC);
}

TEST_F(DirUpdate, MkPath)
{
    auto root = stored->copyDir();
    {
        LogCapture capture;
        // A path that exists counts as success, even when it names a file as here. Only a notice
        // is logged, and the time 5 is not applied to anything.
        EXPECT_TRUE(root->mkPath("/a/keep", utc(5)));
        EXPECT_TRUE(capture.contains(Severity::Notice, "Mkpath path already exists, no change is made."));
        EXPECT_TRUE(*root == *stored);
    }
    // None of the three directories exists yet; one call makes them all.
    ASSERT_TRUE(root->mkPath("/p/q/r", utc(5)));
    const auto r = subdir(root, "/p/q/r");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->modificationTime(), utc(5));
    EXPECT_TRUE(r->entries().isEmpty());
}

TEST_F(DirUpdate, RestoreNextToTheCurrentEntry)
{
    // Three directories with one file each, which gives the 6 entries counted at the end.
    auto source = std::make_shared<Dir>("root", utc(1), QByteArray());
    ASSERT_TRUE(source->insertEntry("/docs/report.txt", file("report.txt", 4), utc(1)));
    ASSERT_TRUE(source->insertEntry("/photos/p.jpg", file("p.jpg", 6), utc(1)));
    ASSERT_TRUE(source->insertEntry("/x/.profile", file(".profile", 1), utc(1)));

    DirPtr current = source;
    const QStringList expected{"/docs/report (restored).txt", "/docs/report (restored) (1).txt",
                               "/docs/report (restored) (2).txt"};
    for (const QString& path : expected) {
        // The tree called is the one that receives the entry; the first argument is the one it is
        // taken from. Carrying the result into the next round makes the earlier names taken, so
        // the second restore has to add "(1)" and the third "(2)".
        current = current->restore(source, "/docs/report.txt", QString(), utc(2));
        ASSERT_TRUE(current);
        const EntryPtr restored = current->entryFromPath(path);
        ASSERT_TRUE(restored) << path.toStdString();
        // mid(6) cuts off "/docs/" and leaves the bare name: the entry itself must be renamed, not
        // just found under the new path.
        EXPECT_EQ(restored->name(), path.mid(6));
        EXPECT_EQ(restored->filesize(), 4u);
    }

    // A directory name without a dot gets the text at its end, and its contents come along.
    const DirPtr byX = source->restore(source, "/photos", "x", utc(2));
    ASSERT_TRUE(byX);
    EXPECT_TRUE(byX->entryFromPath("/photos (restored by x)/p.jpg"));

    // The text goes in front of the dot. In ".profile" nothing stands before it, so the new name
    // begins with the space of " (restored)".
    const DirPtr dotted = source->restore(source, "/x/.profile", QString(), utc(2));
    ASSERT_TRUE(dotted);
    EXPECT_TRUE(dotted->entryFromPath("/x/ (restored).profile"));

    // The restoring text stays inside the one name.
    const DirPtr slashed = source->restore(source, "/photos", "a/b", utc(2));
    ASSERT_TRUE(slashed);
    EXPECT_TRUE(slashed->entryFromPath("/photos (restored by a_b)/p.jpg"));
    EXPECT_FALSE(slashed->entryFromPath("/photos (restored by a"));

    // A path the source doesn't have gives a null tree.
    EXPECT_FALSE(source->restore(source, "/nothing", QString(), utc(2)));
    EXPECT_EQ(source->recursiveEntryCount(), 6u) << "the source is unchanged";
}

TEST_F(DirUpdate, RestoreInPlace)
{
    auto changed = stored->copyDir();
    ASSERT_TRUE(changed->updateEntry("/a/keep", file("keep", 30), utc(300)));
    // Without the text argument, restore puts the entry back at its own path and over the current
    // one, here replacing 30 bytes by the stored 3.
    const DirPtr back = changed->restore(stored, "/a/keep", utc(400));
    ASSERT_TRUE(back);
    // The pointers are compared: the restored tree holds the very entry of the stored tree.
    EXPECT_EQ(back->entryFromPath("/a/keep"), stored->entryFromPath("/a/keep")) << "shared, not copied";
    EXPECT_EQ(back->filesize(), 8u);

    auto withFile = stored->copyDir();
    // The directory "b" has to go before a file can have its name. After this the two trees hold
    // different kinds at "/a/b", so restoring can be tried in both directions.
    ASSERT_TRUE(withFile->deleteEntry("/a/b/c.txt", utc(5)));
    ASSERT_TRUE(withFile->deleteEntry("/a/b", utc(5)));
    ASSERT_TRUE(withFile->insertEntry("/a/b", file("b"), utc(5)));
    EXPECT_TRUE(withFile->restore(stored, "/a/b", utc(5))) << "a directory may replace a file";
    LogCapture capture;
    // In this direction a file would replace a directory, so the result is null and the same error
    // as for an update is logged.
    EXPECT_FALSE(stored->restore(withFile, "/a/b", utc(5)));
    EXPECT_TRUE(capture.contains(Severity::Error, "Can't insert a File over a Dir."));
}

} // namespace DirUpdateTestLocal
