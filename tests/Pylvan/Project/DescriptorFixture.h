#pragma once

// Project descriptors over real stores in a temporary directory, reopened as
// a restart reopens them, with the hub double (serving the procedures the
// test puts in its map) and a realm database holding at most one realm.

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Sync/FileHeadLog.h"
#include "Support/FakeHub.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/MemoryAsyncStore.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Util/Promise.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <memory>
#include <optional>

namespace DescriptorFixture {

// The realm database double: one realm, or none.
class OneRealmDatabase : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey& peerKey) const override
    {
        if (_realm && _realm->peerKey() == peerKey)
            return std::ref(*_realm);
        return std::nullopt;
    }
    Realm::Realm& add(const PeerKey& key)
    {
        _realm = std::make_unique<Realm::Realm>(key);
        return *_realm;
    }

private:
    std::unique_ptr<Realm::Realm> _realm;
};

// The hub double with a device key of the test's choosing, for a child
// process that opens the projects of the test's device.
class KeyedHub : public FakeHub {
public:
    explicit KeyedHub(const PrivateKey& key) : _key(key), _peer(key.publicKey()) {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peer; }

private:
    PrivateKey _key;
    PeerKey _peer;
};

// A content store whose raw size is whatever the test answers, when it
// answers.
class SizedStore : public MemoryAsyncStore {
public:
    SizedStore(const QString& configPath, Promise<void> loaded, Promise<unsigned long> size, Promise<void> asked)
        : MemoryAsyncStore(configPath, nullptr, loaded, nullptr, std::chrono::milliseconds(0))
        , _size(size)
        , _asked(asked)
    {
    }
    QFuture<unsigned long> rawStorageUsed() const override
    {
        _asked.setResult();
        return _size.future();
    }

private:
    Promise<unsigned long> _size;
    Promise<void> _asked;
};

// The real factory; content stores made from the "MemoryAsync" template load
// as SizedStore when sized is set.
class TestStoreFactory : public StoreFactory {
public:
    explicit TestStoreFactory(const PublicKey& deviceKey)
        : StoreFactory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey,
                       std::make_shared<StoragePolicy>(0))
    {
    }
    LoadResult load(const QString& path, QObject* parent) override
    {
        const bool content = path.endsWith(QStringLiteral("/content"));
        if (content && failingLoads > 0) {
            --failingLoads;
            throw RuntimeException("The content store answers 503 Service Unavailable", {{"path", path}}, HERE);
        }
        LoadResult result;
        if (!sized || !content) {
            result = StoreFactory::load(path, parent);
        } else {
            Promise<void> loaded;
            StorePointer store(new SizedStore(QDir(path).filePath("store.json"), loaded, size, asked));
            result = LoadResult(loaded.future(), std::move(store));
        }
        if (content && std::get<1>(result)) {
            ++*liveContentStores;
            QObject::connect(std::get<1>(result).get(), &QObject::destroyed,
                             [live = liveContentStores] { --*live; });
        }
        return result;
    }
    bool sized = false;
    // How many loads of a content store still fail, as a store that is
    // there fails for a while (a remote store's 503).
    int failingLoads = 0;
    // The content stores loaded and not yet deleted.
    std::shared_ptr<std::atomic<int>> liveContentStores = std::make_shared<std::atomic<int>>(0);
    Promise<unsigned long> size;
    // Finished once the size has been asked for.
    Promise<void> asked;
};

class DescriptorTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_temp.isValid());
        ASSERT_TRUE(QDir().mkpath(projectsDir().path()));
    }

    QDir projectsDir() const { return QDir(QDir(_temp.path()).filePath("projects")); }
    QString projectPath() const { return projectsDir().filePath("p"); }
    QString cleanupPath() const { return QDir(_temp.path()).filePath("storeCleaner"); }
    const PrivateKey& deviceKey() const { return _hub.privateKey(); }
    PeerKey self() const { return _hub.peerKey(); }

    Realm::Realm& addRealm() { return _realms.add(PeerKey(PrivateKey::random().publicKey())); }

    std::unique_ptr<ProjectDescriptor> create(std::optional<std::reference_wrapper<Realm::Realm>> realm =
                                                  std::nullopt)
    {
        return std::make_unique<ProjectDescriptor>("name", "description", projectPath(), cleanupPath(), _factory,
                                                   _template, _hub, projectsDir(), _settings, _realms,
                                                   StreamChunker::smallChunks(), realm, _eventLog);
    }

    std::unique_ptr<ProjectDescriptor> load() { return loadAt(projectPath()); }
    std::unique_ptr<ProjectDescriptor> loadAt(const QString& path)
    {
        return std::make_unique<ProjectDescriptor>(path, cleanupPath(), _factory, _template, _hub, projectsDir(),
                                                   _settings, _realms, _eventLog);
    }

    // The project's settings as this device reads them.
    ProjectSettings projectSettings() const { return ProjectSettings(QDir(projectPath()), deviceKey()); }

    // Makes the project's head carry the list, as an edit of this device.
    static void publish(ProjectDescriptor& descriptor, const AccessControl& list)
    {
        const QSharedPointer<Project> project = descriptor.project();
        ASSERT_TRUE(project);
        const ProjectVersionPtr version = project->updateVersionAccessControl(project->headVersion(), list);
        ASSERT_TRUE(version);
        project->merge(version);
    }

    // The device accepted into the list with the role by this device.
    AccessControlListMember admit(AccessControl& list, const PrivateKey& device,
                                  AccessControlListRole role = AccessControlListRole::Administrator) const
    {
        const AccessControlListMember invited =
            list.deviceInvitation("user", "project", role, device.publicKey(), deviceKey());
        const AccessControlListMember accepted = invited.accept(device);
        EXPECT_TRUE(list.merge(accepted));
        return accepted;
    }

    // Writes a head of another device into the project's head log directly.
    void writeHead(const PrivateKey& device, const SymmetricKey& metaKey)
    {
        FileHeadLog log(QDir(projectPath()).filePath("headlog"), metaKey);
        ASSERT_TRUE(log.updateHead(DeviceHead::construct(device, {QByteArray(32, 'v')})));
    }

    QTemporaryDir _temp;
    QThreadPool _pool;
    RPC::Protocol::Map _map{_pool};
    FakeHub _hub{&_map};
    TestStoreFactory _factory{_hub.peerKey()};
    QJsonObject _template{{"type", "Memory"}};
    Settings::FromMap _settings{{}};
    OneRealmDatabase _realms;
    PylvanEventLog _eventLog;
};

} // namespace DescriptorFixture
