#pragma once

// The writable view of a project behind a real descriptor on memory stores:
// a project this device created (so it may change files), or one it joined
// with a role of the test's choosing.

#include "Pylvan/Project/JoinFixture.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableProject.h"
#include "Pylvan/Project/ProjectStore.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace MountTesting {

// The view's tree as text, one line per entry in path order: the path, "d"
// or "f", and a file's size; what a refused change must leave as it was.
inline QString treeText(const Mountable& view, const QString& path = QString())
{
    QString text;
    const std::optional<Mountable::Listing> listing = view.listEntries(path);
    if (!listing)
        return text;
    for (const Mountable::ListEntry& child : *listing) {
        const QString childPath = path + "/" + child.first;
        if (child.second.type == Stat::Dir) {
            text += childPath + " d\n" + treeText(view, childPath);
        } else {
            text += childPath + " f " + QString::number(child.second.size) + "\n";
        }
    }
    return text;
}

class ProjectViewFixture : public DescriptorFixture::JoinTest {
protected:
    // A project of this device, which may change its files.
    void SetUp() override
    {
        JoinTest::SetUp();
        _descriptor = create();
        loaded(*_descriptor);
    }
    void TearDown() override
    {
        _descriptor.reset();
        drain();
    }

    static void loaded(ProjectDescriptor& descriptor)
    {
        ASSERT_TRUE(DescriptorFixture::waitUntil([&] {
            return descriptor.store() && descriptor.store()->state() == ProjectStore::Loaded && descriptor.project();
        }));
    }

    // Runs queued calls (the timers' starts and stops from other threads).
    static void drain()
    {
        QThreadPool::globalInstance()->waitForDone();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    std::unique_ptr<MountableProject> view(ProjectDescriptor& descriptor, bool fileLocks = false)
    {
        return std::make_unique<MountableProject>(descriptor, _eventLog, fileLocks);
    }
    std::unique_ptr<MountableProject> view() { return view(*_descriptor); }

    // A project that this device joined with the role, Active. Its head
    // holds the empty file "/seen.txt" and the directory "/seen", which the
    // inviter made. With a later role, the inviter also stored (without
    // taking it into its heads) a child of that head in which it ended this
    // device's membership and admitted it again with the later role; the
    // joined store holds it, and handOverLaterHead brings it in as the
    // inviter's next head would arrive.
    std::unique_ptr<ProjectDescriptor> joined(AccessControlListRole role,
                                              std::optional<AccessControlListRole> laterRole = std::nullopt)
    {
        createInviter();
        const QSharedPointer<Project> inviterProject = _inviter->project();
        std::shared_ptr<Dir> root = inviterProject->headVersion()->root()->copyDir();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        EXPECT_TRUE(root->insertEntry("/seen.txt", std::make_shared<File>("seen.txt", now, 0, QByteArray()), now));
        EXPECT_TRUE(root->mkPath("/seen", now));
        const ProjectVersionPtr withFiles = inviterProject->updateVersionRootDir(inviterProject->headVersion(), root);
        EXPECT_TRUE(withFiles);
        inviterProject->merge(withFiles);

        std::unique_ptr<ProjectDescriptor> descriptor =
            fromInvitation(invite(role, PeerKey(PrivateKey::random().publicKey())));
        EXPECT_TRUE(descriptor->acceptAllInvitations());
        admitAnswer(*descriptor);
        const JoinKit kit = _inviter->project()->createJoinKit(self());
        const Set<DeviceHead> heads = _inviter->deviceHeads();
        const QByteArray headId = _inviter->project()->headVersion()->versionId();
        _laterHeadId.clear();
        if (laterRole)
            _laterHeadId = storeRoleChange(*laterRole);
        _inviter.reset();
        EXPECT_TRUE(DescriptorFixture::copyRecursively(QDir(inviterPath()).filePath("store"),
                                                       QDir(projectPath()).filePath("store")));
        deliver(*descriptor, kit, heads);
        descriptor->join(descriptor->store()->getVersionById(headId));
        EXPECT_EQ(descriptor->state(), ProjectDescriptor::Active);
        return descriptor;
    }

    // Takes the inviter's stored role change into the joined project's
    // heads; its headUpdated reaches the views.
    void handOverLaterHead(ProjectDescriptor& descriptor)
    {
        ASSERT_FALSE(_laterHeadId.isEmpty());
        const ProjectVersionPtr later = descriptor.store()->getVersionById(_laterHeadId);
        ASSERT_TRUE(later);
        descriptor.project()->merge(later);
    }

    // The file's bytes as the content store holds them under the key.
    QByteArray stored(const QByteArray& key)
    {
        return _descriptor->store()->content(true).merkle().reader().get(key);
    }

    std::unique_ptr<ProjectDescriptor> _descriptor;
    QByteArray _laterHeadId;

private:
    // On the inviter: a child of its head that ends this device's record and
    // holds a new one with the role, already accepted; committed to its
    // metadata store but not merged. Its id.
    QByteArray storeRoleChange(AccessControlListRole role)
    {
        const QSharedPointer<Project> inviterProject = _inviter->project();
        AccessControl list = inviterProject->accessControl();
        EXPECT_TRUE(list.kick(self(), _inviterHub.privateKey()));
        const AccessControlListMember invited =
            list.deviceInvitation("inviter", "shared", role, self(), _inviterHub.privateKey());
        EXPECT_TRUE(list.merge(invited.accept(deviceKey())));
        EXPECT_EQ(list.activeRoleForDevice(self()), role);
        const ProjectVersionPtr changed =
            inviterProject->updateVersionAccessControl(inviterProject->headVersion(), list);
        EXPECT_TRUE(changed);
        EXPECT_TRUE(_inviter->store()->metadata().commit());
        return changed ? changed->versionId() : QByteArray();
    }
};

// Without a project of its own: the test joins one.
class JoinedViewFixture : public ProjectViewFixture {
protected:
    void SetUp() override { JoinTest::SetUp(); }
};

} // namespace MountTesting
