#pragma once

// A synchronization server over a real project database on a temporary data
// directory: projects made by this device, other devices admitted into them,
// metadata and content values put into their stores, and the server's
// statistics read back.

#include "../ProjectDatabase/DatabaseFixture.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Pylvan/Sync/SynchronizationServer.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>

namespace SyncServerTesting {

// A value of 48 bytes made from the index and a seed; distinct for distinct
// pairs.
inline QByteArray syncServerValue(quint32 index, quint32 seed = 0)
{
    QByteArray value(48, 'v');
    qToBigEndian(index, value.data());
    qToBigEndian(seed, value.data() + 4);
    qToBigEndian(index * 2654435761u + seed, value.data() + 20);
    return value;
}

// The server and, under it, the synchronization client it hands pushed
// head states to: resetting the pointer ends both, the client last, so that
// no syncer outlives the database it follows.
struct SyncServerWithClient {
    SynchronizationClient* client = nullptr;
    void operator()(SynchronizationServer* made) const
    {
        delete made;
        delete client;
    }
};
using SyncServerPointer = std::unique_ptr<SynchronizationServer, SyncServerWithClient>;

class SyncServerTest : public DatabaseFixture::DatabaseTest {
public:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        _settings.setValue("DefaultContentStore", "Memory");
        open();
        ASSERT_NO_FATAL_FAILURE(loadAndWait());
        startServer();
    }
    void startServer()
    {
        server.reset();
        auto* made = new SynchronizationClient(database(), _hub, _settings, _eventLog);
        client = made;
        server = SyncServerPointer(
            new SynchronizationServer(database().deviceKey(), database(), _eventLog, _statistics, *made),
            SyncServerWithClient{made});
    }
    void TearDown() override
    {
        server.reset();
        drainEvents();
        DatabaseTest::TearDown();
    }

    // A new Active project of this device.
    ProjectDescriptor& newProject()
    {
        auto made = database().createNewProject(QStringLiteral("served"), QStringLiteral("description"), QString(),
                                                StreamChunker::smallChunks(), {}, {});
        EXPECT_TRUE(pumpUntil([&made] { return made.isFinished(); }));
        ProjectDescriptor& descriptor = made.result().get();
        EXPECT_EQ(descriptor.state(), ProjectDescriptor::Active);
        EXPECT_TRUE(descriptor.project());
        return descriptor;
    }

    // Another device admitted into the project with the role, the change
    // merged into the project's head.
    PeerKey admit(ProjectDescriptor& descriptor, AccessControlListRole role = AccessControlListRole::Participant)
    {
        return admitDevice(descriptor, PrivateKey::random(), role);
    }
    PeerKey admitDevice(ProjectDescriptor& descriptor, const PrivateKey& device,
                        AccessControlListRole role = AccessControlListRole::Participant)
    {
        const QSharedPointer<Project> project = descriptor.project();
        EXPECT_TRUE(project);
        if (!project)
            return PeerKey();
        AccessControl list = project->accessControl();
        const AccessControlListMember invited =
            list.deviceInvitation("user", "project", role, device.publicKey(), database().deviceKey());
        EXPECT_TRUE(list.merge(invited.accept(device)));
        const ProjectVersionPtr version = project->updateVersionAccessControl(project->headVersion(), list);
        EXPECT_TRUE(version);
        if (version)
            project->merge(version);
        return PeerKey(device.publicKey());
    }

    static PeerKey stranger() { return PeerKey(PrivateKey::random().publicKey()); }

    // The hash a remote names the project by, and the one answers carry.
    QByteArray hashFrom(const PeerKey& remote, const ProjectDescriptor& descriptor) const
    {
        return NetworkUuidHash::hash(remote, server->ownKey(), descriptor.projectUuid());
    }
    QByteArray hashTo(const PeerKey& remote, const ProjectDescriptor& descriptor) const
    {
        return NetworkUuidHash::hash(server->ownKey(), remote, descriptor.projectUuid());
    }

    static ContentAddressed::Store metadataOf(const ProjectDescriptor& descriptor)
    {
        return descriptor.store()->metadata().ciphertext();
    }
    static ContentAddressed::Store contentOf(const ProjectDescriptor& descriptor)
    {
        return descriptor.store()->content(false).ciphertext();
    }

    // Puts count values (from the seed) and commits; their keys.
    static Set<QByteArray> fill(ContentAddressed::Store store, int count, quint32 seed)
    {
        Set<QByteArray> keys;
        QList<QFuture<QByteArray>> puts;
        for (int i = 0; i < count; ++i)
            puts.append(store.put(syncServerValue(quint32(i), seed), false));
        for (QFuture<QByteArray>& put : puts)
            keys.insert(put.result());
        store.writer().commit().waitForFinished();
        return keys;
    }

    static Set<QByteArray> keysOf(const ContentAddressed::Store& store)
    {
        const List<QByteArray> keys = store.reader().keys();
        return Set<QByteArray>(keys.begin(), keys.end());
    }

    static Set<QByteArray> bytesOf(const KeySet& keySet)
    {
        Set<QByteArray> result;
        for (const Key& key : keySet.keys())
            result.insert(key.key());
        return result;
    }

    qint64 statistic(const QString& name)
    {
        auto* value = _statistics.getStatisticByName<StatisticsCollector::IntegerStatistic>(name);
        return value ? value->intValue() : -1;
    }

    // Owned through server; valid while server is set.
    SynchronizationClient* client = nullptr;
    SyncServerPointer server;
};

} // namespace SyncServerTesting
