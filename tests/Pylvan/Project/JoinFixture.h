#pragma once

// A second device that invites this one into its project, over stores of its
// own; this device's descriptor starts from the invitation and joins with
// the inviter's kit and heads.

#include "DescriptorFixture.h"

#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Support/Thrown.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace DescriptorFixture {

// Runs the event loop until the condition holds; false when it never did
// (a safety net against a hang, not a measure of speed).
inline bool waitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// The entries of a directory, sorted, hidden ones included.
inline QStringList entriesOf(const QString& path)
{
    QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.sort();
    return names;
}

inline bool copyRecursively(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(source));
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

class JoinTest : public DescriptorTest {
public:
    QString inviterRoot() const { return QDir(_temp.path()).filePath("inviter"); }
    QString inviterPath() const { return QDir(inviterRoot()).filePath("p"); }
    PeerKey inviterKey() const { return _inviterHub.peerKey(); }

    void createInviter(std::optional<std::reference_wrapper<Realm::Realm>> realm = std::nullopt)
    {
        ASSERT_TRUE(QDir().mkpath(inviterRoot()));
        _inviter = std::make_unique<ProjectDescriptor>("shared", "description", inviterPath(), cleanupPath(),
                                                       _inviterFactory, _template, _inviterHub, QDir(inviterRoot()),
                                                       _settings, _realms, StreamChunker::smallChunks(), realm,
                                                       _eventLog);
    }

    // The inviter invites this device with the role into its head; this
    // device's view of the invitation, through the realm key.
    ProjectInvitation invite(AccessControlListRole role, const PeerKey& realmKey)
    {
        AccessControl list = _inviter->project()->accessControl();
        const AccessControlListMember member =
            list.deviceInvitation("inviter", "shared", role, self(), _inviterHub.privateKey());
        publish(*_inviter, list);
        return ProjectInvitation(member, realmKey, deviceKey(), std::nullopt);
    }

    std::unique_ptr<ProjectDescriptor> fromInvitation(const ProjectInvitation& invitation)
    {
        return std::make_unique<ProjectDescriptor>(invitation, projectPath(), cleanupPath(), _factory, _template,
                                                   _hub, projectsDir(), _settings, _realms, _eventLog);
    }

    // The inviter takes this device's answer into its head.
    void admitAnswer(const ProjectDescriptor& invitee)
    {
        const std::set<ProjectInvitation> invitations = invitee.invitations();
        ASSERT_EQ(invitations.size(), 1u);
        AccessControl list = _inviter->project()->accessControl();
        ASSERT_TRUE(list.merge(invitations.begin()->aclMember()));
        publish(*_inviter, list);
    }

    // This device accepted and was admitted with the role, and holds
    // the kit, the inviter's heads and its head version id. The inviter's
    // stores are handed over as the download of the metadata would: the
    // inviter closes and its "store" directory is copied.
    struct Admitted {
        std::unique_ptr<ProjectDescriptor> descriptor;
        JoinKit kit;
        Set<DeviceHead> heads;
        QByteArray headId;
    };
    Admitted admitted(std::optional<std::reference_wrapper<Realm::Realm>> realm,
                      AccessControlListRole role = AccessControlListRole::Participant)
    {
        Admitted result;
        createInviter(realm);
        const PeerKey realmKey = realm ? realm->get().peerKey() : PeerKey(PrivateKey::random().publicKey());
        result.descriptor = fromInvitation(invite(role, realmKey));
        EXPECT_TRUE(result.descriptor->acceptAllInvitations());
        admitAnswer(*result.descriptor);
        result.kit = _inviter->project()->createJoinKit(self());
        result.heads = _inviter->deviceHeads();
        result.headId = _inviter->project()->headVersion()->versionId();
        _inviter.reset();
        EXPECT_TRUE(copyRecursively(QDir(inviterPath()).filePath("store"), QDir(projectPath()).filePath("store")));
        return result;
    }

    // Delivers the kit and waits for the new store.
    static void deliver(ProjectDescriptor& descriptor, const JoinKit& kit, const Set<DeviceHead>& heads)
    {
        QFuture<void> loaded = descriptor.receivedJoinKit(kit, heads);
        ASSERT_TRUE(waitUntil([&] { return loaded.isFinished(); }));
        ASSERT_EQ(TestSupport::failureOf(loaded), QString());
    }

    FakeHub _inviterHub;
    TestStoreFactory _inviterFactory{_inviterHub.peerKey()};
    std::unique_ptr<ProjectDescriptor> _inviter;
};

} // namespace DescriptorFixture
