// Metadata reconciliation between two devices of this process, answered by
// the synchronization server: device A serves its project through the
// server's operations; device B, a copy of the project made earlier, pulls
// what it lacks with its metadata downloader and the device-wide content
// downloader. B's hub carries its calls to the server as a session would:
// the listing and estimation procedures on a thread pool, GetValue on the
// hub's thread with the future the server returns. B must end with exactly
// A's keys.
#include "SyncServerFixture.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/JoinFixture.h"
#include "Support/FakeHub.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>

namespace SyncServerEndToEndTestLocal {

namespace {

using SyncServerTesting::SyncServerTest;

// GetValue as the server's registration serves it: decoded and called on
// the dispatching thread, the server's future handed back as it is.
class SyncE2eValueHandler : public RPC::Protocol::Handler {
public:
    explicit SyncE2eValueHandler(SynchronizationServer& server) : _server(server) {}
    QFuture<QByteArray> dispatch(RPC::Connection& connection, const QByteArray& request) override
    {
        return _server.getValue(connection.peerKey(), RPC::Payload<GetValueRequest>::decode(request));
    }

private:
    SynchronizationServer& _server;
};

class SyncServerEndToEndTest : public SyncServerTest {
public:
    // A serves the reconciliation procedures on the map of B's hub.
    static void serveOn(RPC::Protocol::Map& map, SynchronizationServer& server)
    {
        map.addAsync<SynchronizationService::EstimateDifference>(
            [&server](const PeerKey& remote, const EstimateDifferenceRequest& r) {
                return server.estimateDifference(remote, r);
            });
        map.addAsync<SynchronizationService::ListKeys>(
            [&server](const PeerKey& remote, const ListKeysRequest& r) { return server.listKeys(remote, r); });
        map.addAsync<SynchronizationService::ListKeysByPrefix>(
            [&server](const PeerKey& remote, const ListKeysByPrefixRequest& r) {
                return server.listKeysByPrefix(remote, r);
            });
        map.insert(SynchronizationService2::GetValue::identifier(), std::make_unique<SyncE2eValueHandler>(server));
    }

    // B holds the project as it was with base values; A then gets missing
    // more; B pulls them.
    void reconcile(int base, int missing)
    {
        QThreadPool pool;
        pool.setMaxThreadCount(8);
        RPC::Protocol::Map map(pool);
        FakeHub bHub(&map);
        const std::unique_ptr<QThreadPool, void (*)(QThreadPool*)> drain(&pool,
                                                                         [](QThreadPool* p) { p->waitForDone(); });

        ProjectDescriptor* project = &newProject();
        admitDevice(*project, bHub.privateKey());
        fill(metadataOf(*project), base, 1);
        const QByteArray uuid = project->projectUuid();
        const QString path = project->path();

        // B's copy, taken while A's database is closed.
        const QString bRoot = QDir(_temp.path()).filePath("deviceB");
        const QString bPath = QDir(bRoot).filePath("projects/p");
        server.reset();
        close();
        ASSERT_TRUE(DescriptorFixture::copyRecursively(path, bPath));
        open();
        ASSERT_NO_FATAL_FAILURE(loadAndWait());
        startServer();
        project = database().projectDescriptorByUuid(uuid);
        ASSERT_NE(project, nullptr);
        ASSERT_TRUE(DescriptorFixture::waitUntil([&] { return project->state() == ProjectDescriptor::Active; }));
        fill(metadataOf(*project), missing, 2);
        const Set<QByteArray> aKeys = keysOf(metadataOf(*project));

        DescriptorFixture::KeyedHub aKeyed(database().deviceKey());
        DescriptorFixture::TestStoreFactory bFactory(aKeyed.peerKey());
        Settings::FromMap bSettings{{}};
        DescriptorFixture::OneRealmDatabase bRealms;
        PylvanEventLog bEventLog;
        auto b = std::make_unique<ProjectDescriptor>(bPath, QDir(bRoot).filePath("storeCleaner"), bFactory,
                                                     QJsonObject{{"type", "Memory"}}, aKeyed,
                                                     QDir(QDir(bRoot).filePath("projects")), bSettings, bRealms,
                                                     bEventLog);
        ASSERT_TRUE(DescriptorFixture::waitUntil([&] {
            return b->store() && b->store()->state() != ProjectStore::Loading;
        }));
        ASSERT_EQ(b->state(), ProjectDescriptor::Active);
        ASSERT_EQ(b->projectUuid(), uuid);
        const std::size_t held = std::size_t(keysOf(metadataOf(*b)).size());
        ASSERT_EQ(held + std::size_t(missing), std::size_t(aKeys.size()));

        serveOn(map, *server);
        const PeerKey a = server->ownKey();
        bHub.setConnected(a, true);
        bHub.setFilter(a, RPC::Protocol::Filter(SynchronizationService2::identifiers(), 0.000001));
        {
            ContentDownloader contentDownloader(bHub);
            ProjectMetaDownloader meta(bHub, contentDownloader, *b);
            const QFuture<void> done = meta.download(a);
            // Thousands of values through the sanitised build on a loaded
            // machine: a bound that only a stalled download reaches.
            ASSERT_TRUE(pumpUntil([&] { return done.isFinished() && meta.runCount() == 0; }, 240000));
            EXPECT_EQ(TestSupport::failureOf(done), QString());
        }
        drainEvents();
        const Set<QByteArray> bKeys = keysOf(metadataOf(*b));
        EXPECT_TRUE(bKeys == aKeys) << "B holds " << bKeys.size() << " of " << aKeys.size();
        b.reset();
        drainEvents();
    }
};

class SyncServerEndToEndFewTest : public SyncServerEndToEndTest {};
class SyncServerEndToEndManyTest : public SyncServerEndToEndTest {};

} // namespace

TEST_F(SyncServerEndToEndFewTest, ADeviceMissingAFewKeysPullsThemThroughTheFilter)
{
    reconcile(2000, 300);
}

TEST_F(SyncServerEndToEndManyTest, ADeviceMissingManyKeysPullsThemThroughTheListing)
{
    reconcile(500, 9000);
}

} // namespace SyncServerEndToEndTestLocal
