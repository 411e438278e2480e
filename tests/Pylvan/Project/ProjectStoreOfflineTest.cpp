/*
 * Checks how a project's offline paths are validated, stored, reduced and turned into files, and
 * how a project directory is removed. The path tests follow a list from the store into one
 * settings value and back through a reopened store, or on to the files of a stored version. The
 * removal tests build a small tree on disk, run the static removal on it and compare what is left,
 * hidden entries included.
 */
#include "Pylvan/Project/ProjectStore.h"

#include "ProjectVersionFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ProjectStoreOfflineTestLocal {

namespace {

using ProjectStoreFixture::ProjectVersionTest;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// Keeps order and duplicates, so that a file listed twice shows up as such.
QStringList namesOf(const QList<std::shared_ptr<const File>>& files)
{
    QStringList names;
    for (const std::shared_ptr<const File>& file : files)
        names.append(file->name());
    return names;
}

TEST_F(ProjectVersionTest, OfflinePathsAreCheckedKeptInOrderAndReloaded)
{
    EXPECT_TRUE(_store->availableOfflinePaths().isEmpty());
    const QStringList paths{"/b/", "/a.txt", "/"};
    ASSERT_TRUE(_store->setAvailableOfflinePaths(paths));
    EXPECT_EQ(_store->availableOfflinePaths(), paths);
    // One value holds the whole list, joined with newlines, so a path with a newline in it would
    // read back as two.
    EXPECT_EQ(_settings->get("availableOfflinePaths"), "/b/\n/a.txt\n/");
    // The same list again writes nothing.
    ASSERT_TRUE(_settings->remove("availableOfflinePaths"));
    // The setting was removed behind the store's back, so a write would show as the key coming
    // back.
    EXPECT_TRUE(_store->setAvailableOfflinePaths(paths));
    EXPECT_FALSE(_settings->has("availableOfflinePaths"));
    ASSERT_TRUE(_settings->set("availableOfflinePaths", "/b/\n/a.txt\n/"));

    // One bad path refuses the whole list: "/ok" is not taken over either, and the earlier list
    // stays in force.
    for (const QString& refused : {QString("docs/a"), QString("/a//b"), QString(""), QString("/a\nb")}) {
        LogCapture capture;
        EXPECT_FALSE(_store->setAvailableOfflinePaths({"/ok", refused})) << refused.toStdString();
        EXPECT_EQ(_store->availableOfflinePaths(), paths);
    }

    _store.reset();
    _store = open();
    EXPECT_EQ(_store->availableOfflinePaths(), paths);
    EXPECT_TRUE(_store->setAvailableOfflinePaths({}));
    // An empty list removes the setting instead of storing an empty value.
    EXPECT_FALSE(_settings->has("availableOfflinePaths"));
    EXPECT_TRUE(_store->availableOfflinePaths().isEmpty());
}

// Only a path that ends in "/" covers others: "/a/" takes in "/a/b.txt" whichever of them comes
// first, while "/a" leaves "/a/b.txt" in the list. Equal paths are kept once.
TEST(ProjectStoreOfflinePaths, PathsCoveredByOthersAreDropped)
{
    struct Case {
        QStringList paths;
        QStringList reduced;
    };
    const QList<Case> cases{
        {{"/a/", "/a/b.txt"}, {"/a/"}},
        {{"/a/b.txt", "/a/"}, {"/a/"}},
        {{"/a/b/", "/a/c/", "/a/"}, {"/a/"}},
        {{"/a", "/a/b.txt"}, {"/a", "/a/b.txt"}},
        {{"/x", "/x"}, {"/x"}},
        {{"/", "/a/"}, {"/"}},
        {{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProjectStore::deductPaths(c.paths), c.reduced) << c.paths.join(',').toStdString();
}

TEST_F(ProjectVersionTest, MarkedOfflineFilesAreTheFilesBelowTheReducedPaths)
{
    const ProjectVersionPtr version = storeVersion({}, tree({"/a/b.txt", "/a/c/d.txt", "/e.txt"}));
    struct Case {
        QStringList paths;
        QStringList files;
    };
    // In the second case "/a/b.txt" is dropped as covered, so walking "/a/" gives b.txt and d.txt
    // once each. A path that names nothing in the tree adds nothing and is no error.
    const QList<Case> cases{
        {{"/"}, {"b.txt", "d.txt", "e.txt"}},
        {{"/a/", "/a/b.txt"}, {"b.txt", "d.txt"}},
        // Without the final "/" nothing is covered: b.txt comes twice.
        {{"/a", "/a/b.txt"}, {"b.txt", "d.txt", "b.txt"}},
        {{"/missing", "/e.txt"}, {"e.txt"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(_store->setAvailableOfflinePaths(c.paths));
        EXPECT_EQ(namesOf(version->markedOfflineFiles()), c.files) << c.paths.join(',').toStdString();
    }
}

class ProjectRemovalTest : public ::testing::Test {
protected:
    // Has to stay declared before _project, whose initializer reads its path.
    QTemporaryDir _temp;
    QDir _project{QDir(_temp.path()).filePath("project")};

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(_project.path())); }

    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    void write(const QString& path, const QByteArray& content = "x")
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(_project.filePath(path)).path()));
        QFile file(_project.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QStringList entries(const QDir& dir) const
    {
        // System makes broken links show up as well; sorting by name gives the comparisons a fixed
        // order.
        return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
};

TEST_F(ProjectRemovalTest, KeptNamesStayAndEverythingElseGoes)
{
    for (const char* path : {"realm_key", "removed_acl", "uuid", "metaPrivateKey", "dataVersion",
                                "store/metadata", "store/content/store.json", "versionKeyLists/k", "headlog"})
        write(path);
    ASSERT_TRUE(ProjectStore::removeProject(_project, {"realm_key", "removed_acl", "uuid"}));
    EXPECT_EQ(entries(_project), (QStringList{"realm_key", "removed_acl", "uuid"}));

    // Without kept names the directory goes too.
    ASSERT_TRUE(ProjectStore::removeProject(_project, {}));
    EXPECT_FALSE(_project.exists());
}

TEST_F(ProjectRemovalTest, AnInterruptedRemovalResumesThroughItsMarker)
{
    write("uuid");
    write("store/metadata");
    // Stands for a removal that began and stopped. It must not block the next run and has to be
    // gone afterwards.
    write("Removed", "");
    ASSERT_TRUE(ProjectStore::removeProject(_project, {"uuid"}));
    EXPECT_EQ(entries(_project), QStringList{"uuid"});
}

TEST_F(ProjectRemovalTest, HiddenEntriesAndNestedMarkersStay)
{
    write(".hidden");
    write("sub/Removed", "");
    write("sub/file");
    {
        LogCapture capture;
        EXPECT_FALSE(ProjectStore::removeProject(_project, {}));
        EXPECT_TRUE(capture.contains(Severity::Error, "Failed to remove the project path."));
    }
    EXPECT_EQ(entries(_project), (QStringList{".hidden", "sub"}));
    EXPECT_EQ(entries(QDir(_project.filePath("sub"))), QStringList{"Removed"});
    // With a kept name the project directory itself may stay, so the same leftovers no longer make
    // the call fail. The kept name need not exist.
    EXPECT_TRUE(ProjectStore::removeProject(_project, {"uuid"}));
}

TEST_F(ProjectRemovalTest, LinksAreRemovedButNeverFollowed)
{
    QTemporaryDir outside;
    QFile precious(QDir(outside.path()).filePath("precious"));
    ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
    precious.write("keep me");
    precious.close();
    write("uuid");
    ASSERT_TRUE(QFile::link(outside.path(), _project.filePath("linkToDir")));
    ASSERT_TRUE(QFile::link(precious.fileName(), _project.filePath("linkToFile")));
    // A check for existence follows the link and finds nothing here, yet the link must still go or
    // the directory could not be removed.
    ASSERT_TRUE(QFile::link(_project.filePath("gone"), _project.filePath("dangling")));

    ASSERT_TRUE(ProjectStore::removeProject(_project, {}));
    EXPECT_FALSE(_project.exists());
    EXPECT_TRUE(QFileInfo(precious.fileName()).isFile());
    EXPECT_EQ(entries(QDir(outside.path())), QStringList{"precious"});
}

} // namespace

} // namespace ProjectStoreOfflineTestLocal
