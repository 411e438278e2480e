// Metadata reconciliation between two devices of this process on the
// loopback network: device A serves its Dara store of 50,000 metadata values
// (and B's own) through the peer-server double, which, like the
// synchronization server, answers its key count for a store above 50,000
// keys, so that B lists A's keys page by page; device B, a real project (its
// metadata in the project's own store), holds none, 10 or 10,000 of them and
// pulls the rest with its metadata downloader and the device-wide content
// downloader. B must end with exactly A's keys.
#include "Support/PeerServer.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"
#include "Wemba/Serialization/Dara/Store.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QtEndian>
#include <QThreadPool>

#include <memory>
#include <set>
#include <vector>

namespace ProjectMetaDownloaderEndToEndTestLocal {

using namespace std::chrono_literals;
using DownloadTesting::PeerServer;
using TestSupport::failureOf;

namespace {

constexpr int peerValues = 50000;

QByteArray valueOf(quint32 index)
{
    QByteArray value(48, 'm');
    qToBigEndian(index, value.data());
    qToBigEndian(index * 2654435761u, value.data() + 20);
    return value;
}

std::set<QByteArray> keysIn(const ContentAddressed::Store& store)
{
    const List<QByteArray> keys = store.reader().keys();
    return std::set<QByteArray>(keys.begin(), keys.end());
}

void commit(ContentAddressed::Store store)
{
    store.writer().commit().waitForFinished();
}

// A device on the loopback network.
struct Node {
    explicit Node(QThreadPool& pool) : device(pool)
    {
        LocalHub& hub = *device.hub;
        const Loopback::Interval latency(0ms, 0ms);
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, latency, Loopback::Interval(), Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(latency, hub, &hub));
    }
    PeerKey peer() const { return device.peer(); }
    LocalHub& hub() { return *device.hub; }
    void meet(Node& other)
    {
        hub().certificates().addCertificate(
            other.device.certificate({"loopback:" + other.peer().encodeBase64()},
                                     SynchronizationService2::identifiers()),
            false);
    }

    HubDevices::Device device;
};

// Each case is a suite of its own, so that each runs in a process (and
// under a time limit) of its own.
class ProjectMetaDownloaderEndToEndTest : public DescriptorFixture::DescriptorTest {
public:
    void reconcile(int held)
    {
        // Made before the pool and the hubs, so that it goes after them: a
        // request still on its way over the loopback network when the case
        // ends early is served by a server that is still there.
        std::unique_ptr<PeerServer> peerServer;
        QThreadPool pool;
        pool.setMaxThreadCount(32);
        Node a(pool);
        Node b(pool);
        a.meet(b);
        b.meet(a);

        const QString daraPath = QDir(_temp.path()).filePath("peerStore");
        Dara::Store::initialize(daraPath);
        peerServer = std::make_unique<PeerServer>(
            a.peer(), QByteArray(),
            ContentAddressed::Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new Dara::Store(daraPath))));
        PeerServer& server = *peerServer;
        // Requests still being served finish before the server goes, also
        // when an assertion ends the case early.
        const std::unique_ptr<QThreadPool, void (*)(QThreadPool*)> drain(&pool,
                                                                         [](QThreadPool* p) { p->waitForDone(); });
        // Each put is waited for: it reaches the store from the pool, and
        // the commit makes durable only what has.
        std::vector<QFuture<QByteArray>> puts;
        puts.reserve(std::size_t(peerValues));
        for (quint32 i = 0; i < quint32(peerValues); ++i)
            puts.push_back(server.store().put(valueOf(i), false));
        for (QFuture<QByteArray>& put : puts)
            put.waitForFinished();
        commit(server.store());
        server.expose(a.device.map);

        std::vector<Packet::Lease> leases{b.hub().lease(a.peer())};
        ASSERT_TRUE(pumpUntil([&] { return b.hub().isConnectedTo(a.peer()); }));
        _template = QJsonObject{{"type", "Dara"}};
        const std::unique_ptr<ProjectDescriptor> descriptor = create();
        ContentAddressed::Store local = descriptor->store()->metadata().ciphertext();
        // A holds B's own keys too, so B must end with A's set exactly.
        const ContentAddressed::Reader reader = local.reader();
        for (const QByteArray& key : reader.keys())
            server.store().put(reader.get(key).result(), false).waitForFinished();
        commit(server.store());
        for (quint32 i = 0; i < quint32(held); ++i)
            local.put(valueOf(i * 5), false).waitForFinished();
        commit(local);
        server.setUuid(descriptor->projectUuid());
        const std::set<QByteArray> peerKeys = keysIn(server.store());
        ASSERT_GE(peerKeys.size(), std::size_t(peerValues));
        const std::size_t heldBefore = keysIn(local).size();

        {
            ContentDownloader contentDownloader(b.hub());
            ProjectMetaDownloader meta(b.hub(), contentDownloader, *descriptor);
            QElapsedTimer reconciling;
            reconciling.start();
            const QFuture<void> done = meta.download(a.peer());
            // Only a guard against a download that hangs. Under the
            // sanitizers the 50,000 values have taken 62 to 112 s, and over
            // 280 s on a fresh clone with eight loaded cores: the guard is
            // three times the slowest of those.
            ASSERT_TRUE(pumpUntil([&] { return done.isFinished() && meta.runCount() == 0; }, 900000));
            RecordProperty("reconcile_ms", QString::number(reconciling.elapsed()).toStdString());
            // The listing of a store above the estimate's bound, 2,000 keys a
            // page, to its empty last page.
            const int keyPages = int((peerKeys.size() + PeerServer::pageSize - 1) / PeerServer::pageSize);
            EXPECT_EQ(server.pages.load(), keyPages + 1);
            EXPECT_EQ(failureOf(done), QString());
        }
        drainEvents();
        EXPECT_TRUE(keysIn(local) == peerKeys) << "B holds " << keysIn(local).size() << " of " << peerKeys.size();
        EXPECT_EQ(server.values.load(), int(peerKeys.size() - heldBefore)) << "every missing value fetched once";
        leases.clear();
        drainEvents();
    }
};

class ProjectMetaDownloaderEndToEndNoneTest : public ProjectMetaDownloaderEndToEndTest {};
class ProjectMetaDownloaderEndToEndSomeTest : public ProjectMetaDownloaderEndToEndTest {};
class ProjectMetaDownloaderEndToEndFifthTest : public ProjectMetaDownloaderEndToEndTest {};

} // namespace

TEST_F(ProjectMetaDownloaderEndToEndNoneTest, aDeviceWithNoneOfThePeersKeysEndsWithExactlyThem)
{
    reconcile(0);
}

TEST_F(ProjectMetaDownloaderEndToEndSomeTest, aDeviceWithTenOfThePeersKeysEndsWithExactlyThem)
{
    reconcile(10);
}

TEST_F(ProjectMetaDownloaderEndToEndFifthTest, aDeviceWithAFifthOfThePeersKeysEndsWithExactlyThem)
{
    reconcile(10000);
}

} // namespace ProjectMetaDownloaderEndToEndTestLocal
