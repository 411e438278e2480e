/*
 * Checks that a project kept in files comes back with the same state after a restart. A first
 * project is loaded over a head log that already holds one head, merges two diverging versions and
 * opts in to persistent storage. It is then destroyed, and a second one is loaded from the same
 * directory with the same keys. The version store belongs to the fixture and lives through both,
 * so what the restart tests is the head log and the storage opt-ins.
 */
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectVersionFixture.h"
#include "Pylvan/Sync/FileHeadLog.h"
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"

#include <gtest/gtest.h>

#include <memory>

namespace FileBackedProjectTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectVersionTest;

// Reduces versions to their ids, so that sets taken from two separately loaded projects compare by
// value and not by pointer.
Set<QByteArray> idsOf(const Set<ProjectVersionPtr>& versions)
{
    Set<QByteArray> ids;
    for (const ProjectVersionPtr& version : versions)
        ids.insert(version->versionId());
    return ids;
}

// A project loaded over the head log and storage opt-ins in its directory,
// loaded again as after a restart of the daemon.
class FileBackedProjectTest : public ProjectVersionTest {
protected:
    // The project is constructed over the other two objects, so it is declared last and destroyed
    // first.
    struct Loaded {
        std::unique_ptr<FileHeadLog> headLog;
        std::unique_ptr<FilePersistentStoragePeerStore> peers;
        std::unique_ptr<Project> project;
    };

    Loaded load()
    {
        Loaded loaded;
        loaded.headLog = std::make_unique<FileHeadLog>(_projectDir.filePath("headlog"), _metaKey);
        loaded.peers = std::make_unique<FilePersistentStoragePeerStore>(
            _uuid, QDir(_projectDir.filePath("persistentStoragePeers")), _deviceKey);
        loaded.project = std::make_unique<Project>(_deviceKey, *_settings, *_store, *loaded.peers, *loaded.headLog);
        return loaded;
    }
};

TEST_F(FileBackedProjectTest, ARestartedProjectFindsTheSameHeads)
{
    const ProjectVersionPtr root = storeVersion({}, tree({"/a"}), at("09:00:00.000"));
    {
        // The log is seeded with the root as this device's head, and this object is gone before
        // the project opens the same directory.
        FileHeadLog headLog(_projectDir.filePath("headlog"), _metaKey);
        ASSERT_TRUE(headLog.updateHead(DeviceHead::construct(_deviceKey, {root->versionId()})));
    }
    const ProjectVersionPtr left = storeVersion({root}, tree({"/a", "/b"}), at("10:00:00.000"));
    const ProjectVersionPtr right = storeVersion({root}, tree({"/a", "/c"}), at("10:00:01.000"));

    Set<QByteArray> heads;
    Set<DeviceHead> deviceHeads;
    {
        Loaded first = load();
        EXPECT_EQ(idsOf(first.project->headVersions()), Set<QByteArray>({root->versionId()}));
        first.project->merge(left);
        first.project->merge(right);
        first.project->setLocalPersistentStorageEnabled(true);
        heads = idsOf(first.project->headVersions());
        deviceHeads = first.project->deviceHeads();
        ASSERT_EQ(heads.size(), 1);
        // Left and right both descend from the root and neither contains the other, so the single
        // remaining head has to be a new version that joins them.
        EXPECT_FALSE(heads.contains(left->versionId()) || heads.contains(right->versionId())) << "a merge version";
        // The seeded root and one entry for each of the two merges. Enabling the storage adds no
        // head.
        EXPECT_EQ(first.headLog->history(_deviceKey.publicKey()).size(), 3);
    }

    Loaded again = load();
    EXPECT_EQ(idsOf(again.project->headVersions()), heads);
    EXPECT_EQ(again.project->deviceHeads(), deviceHeads);
    EXPECT_EQ(again.headLog->head(_deviceKey.publicKey()).versionIds(), heads);
    EXPECT_TRUE(again.project->localPersistentStorageEnabled());
    EXPECT_EQ(again.project->persistentStoragePeers(), Set<PeerKey>({PeerKey(_deviceKey.publicKey())}));
}

} // namespace

} // namespace FileBackedProjectTestLocal
