// The content downloader on a real hub, fetching from peer-server doubles on
// the in-process loopback network (with latency): every value once, never
// more than 16 requests in flight at the servers, both used; and batches of
// thousands of values stored into a project's stores, found again after the
// project is reopened.
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QtEndian>
#include <QMutex>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace ContentDownloaderEndToEndTestLocal {

using namespace std::chrono_literals;
using TestSupport::failureOf;

namespace {

// A value's key names its size and a seed; the value is made from both, so
// the servers need not hold 300 MiB.
QByteArray keyFor(quint32 index, quint32 size)
{
    QByteArray key(32, '\0');
    qToBigEndian(index, key.data());
    qToBigEndian(size, key.data() + 4);
    key[8] = 'v';
    return key;
}

QByteArray valueFor(const QByteArray& key)
{
    const quint32 index = qFromBigEndian<quint32>(key.constData());
    const quint32 size = qFromBigEndian<quint32>(key.constData() + 4);
    QByteArray value(int(size), '\0');
    for (quint32 i = 0; i < size; i += 64)
        value[int(i)] = char(index + i / 64);
    value[int(size - 1)] = char(index);
    return value;
}

// Counts at the servers: requests being answered now, the most seen at once,
// and how often each key was asked for.
struct ServerCounts {
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    QMutex mutex;
    QHash<QByteArray, int> fetches;
};

// A device on the loopback network; a server answers GetValue from the
// value its key names, holding each request for a moment so that requests
// overlap.
struct Node {
    Node(QThreadPool& pool, bool server, ServerCounts* counts) : device(pool)
    {
        LocalHub& hub = *device.hub;
        const Loopback::Interval latency(0ms, 2ms);
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, latency, Loopback::Interval(), Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(latency, hub, &hub));
        if (!server)
            return;
        device.map.addAsync<SynchronizationService2::GetValue>(
            [this, counts](const PeerKey&, const GetValueRequest& request) {
                const int now = ++counts->inFlight;
                for (int seen = counts->maxInFlight; now > seen && !counts->maxInFlight.compare_exchange_weak(seen, now);)
                    ;
                ++served;
                {
                    QMutexLocker lock(&counts->mutex);
                    ++counts->fetches[std::get<2>(request)];
                }
                QThread::usleep(500);
                --counts->inFlight;
                return valueFor(std::get<2>(request));
            });
    }

    // A server that answers GetValue with what the function gives for the
    // request.
    Node(QThreadPool& pool, std::function<QByteArray(const GetValueRequest&)> serve) : Node(pool, false, nullptr)
    {
        device.map.addAsync<SynchronizationService2::GetValue>(
            [this, serve](const PeerKey&, const GetValueRequest& request) {
                ++served;
                return serve(request);
            });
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
    std::atomic<int> served{0};
};

// Checks each value against its key and finishes when all were stored.
class VerifyingJob : public ContentSync {
public:
    VerifyingJob(const ProjectStoreType& storeType, const List<QByteArray>& keys, const List<PeerKey>& remotes)
        : ContentSync(storeType, remotes, QStringLiteral("verifying")), _keys(keys)
    {
    }

    QByteArray takeNext() override
    {
        if (_futureInterface.isFinished())
            return QByteArray();
        if (!_futureInterface.isStarted())
            _futureInterface.reportStarted();
        return _next < _keys.size() ? _keys.at(_next++) : QByteArray();
    }
    QFuture<void> storeValue(const QByteArray& key, const QByteArray& value, const PeerKey&) override
    {
        if (value != valueFor(key))
            throw RuntimeException(QStringLiteral("wrong value"), {}, HERE);
        Promise<void> stored;
        stored.setResult();
        return stored.future();
    }
    void valueStored(const QByteArray&, const QByteArray& value, SyncRelation relation, const PeerKey& remote) override
    {
        addBytes(remote, (unsigned long)value.size());
        if (relation == Self && ++_stored == _keys.size())
            _futureInterface.reportFinished();
        _futureInterface.setProgressValue(int(100.0 * _stored / _keys.size()));
    }

private:
    List<QByteArray> _keys;
    int _next = 0;
    int _stored = 0;
};

class ContentDownloaderEndToEndTest : public DescriptorFixture::DescriptorTest {};

} // namespace

TEST_F(ContentDownloaderEndToEndTest, tenThousandValuesComeOnceFromTwoServersAtMost16AtATime)
{
    QThreadPool pool;
    pool.setMaxThreadCount(40);
    ServerCounts counts;
    Node client(pool, false, nullptr);
    Node first(pool, true, &counts);
    Node second(pool, true, &counts);
    Node* nodes[] = {&client, &first, &second};
    for (Node* one : nodes)
        for (Node* other : nodes)
            if (one != other)
                one->meet(*other);
    // Requests still being served finish before the nodes and counts go,
    // also when an assertion ends the test early.
    const std::unique_ptr<QThreadPool, void (*)(QThreadPool*)> drain(&pool, [](QThreadPool* p) { p->waitForDone(); });
    std::vector<Packet::Lease> leases{client.hub().lease(first.peer()), client.hub().lease(second.peer())};
    ASSERT_TRUE(pumpUntil([&] {
        return client.hub().isConnectedTo(first.peer()) && client.hub().isConnectedTo(second.peer());
    }));

    const std::unique_ptr<ProjectDescriptor> descriptor = create();
    const ProjectStoreType store(descriptor.get(), ProjectStoreType::Metadata);
    QRandomGenerator random(97);
    List<QByteArray> keys;
    for (quint32 i = 0; i < 10000; ++i)
        keys.append(keyFor(i, 1024 + random.bounded(63u * 1024u + 1u)));

    QFuture<void> job;
    {
        ContentDownloader downloader(client.hub());
        // Two jobs, one key list split between them, each with both servers
        // in opposite order.
        const List<QByteArray> front = keys.mid(0, 5000), back = keys.mid(5000);
        job = downloader.handIn(std::make_unique<VerifyingJob>(store, front, List<PeerKey>{first.peer(), second.peer()}));
        const QFuture<void> other =
            downloader.handIn(std::make_unique<VerifyingJob>(store, back, List<PeerKey>{second.peer(), first.peer()}));
        // Ten thousand requests of half a millisecond, at most 16 at a time,
        // through sanitised code on a loaded machine: a bound of minutes.
        ASSERT_TRUE(pumpUntil([&] { return job.isFinished() && other.isFinished(); }, 240000));
        EXPECT_EQ(failureOf(job), QString());
        EXPECT_EQ(failureOf(other), QString());
        EXPECT_LE(downloader.inFlightCount(ContentDownloader::Download), 0u);
    }

    EXPECT_LE(counts.maxInFlight.load(), 16);
    EXPECT_GT(counts.maxInFlight.load(), 1) << "requests overlapped";
    EXPECT_GT(first.served.load(), 0);
    EXPECT_GT(second.served.load(), 0);
    EXPECT_EQ(first.served.load() + second.served.load(), 10000);
    QMutexLocker lock(&counts.mutex);
    EXPECT_EQ(counts.fetches.size(), 10000);
    for (auto it = counts.fetches.cbegin(); it != counts.fetches.cend(); ++it)
        ASSERT_EQ(it.value(), 1) << "fetched more than once";
    lock.unlock();
    leases.clear();
    drainEvents();
}

// 5000 values a peer holds in its Dara store and this device lacks, fetched
// as one ciphertext batch into each of the project's stores (the metadata
// store and a content store of the Dara type): afterwards the receiving
// content store holds exactly the sender's values, the metadata store holds
// all of them besides its own, and both still do once the project has been
// closed and reopened.
TEST_F(ContentDownloaderEndToEndTest, aBatchOf5000ValuesIsStoredAndSurvivesAReopen)
{
    constexpr int count = 5000;
    QThreadPool pool;
    pool.setMaxThreadCount(24);

    // The sender's store.
    const QString senderPath = QDir(_temp.path()).filePath("sender");
    _factory.create(senderPath, QJsonObject{{"type", "Dara"}});
    KeyValueFactory::LoadResult opened = _factory.load(senderPath, nullptr);
    const QFuture<void> senderLoaded = std::get<0>(opened);
    ASSERT_TRUE(pumpUntil([&] { return senderLoaded.isFinished(); }));
    ASSERT_EQ(failureOf(senderLoaded), QString());
    ContentAddressed::Store sender(std::move(std::get<1>(opened)));
    QRandomGenerator random(5000);
    List<QByteArray> keys;
    QHash<QByteArray, QByteArray> values;
    {
        std::vector<QFuture<QByteArray>> puts;
        for (int i = 0; i < count; ++i) {
            QByteArray value(int(16 + random.bounded(4000u)), Qt::Uninitialized);
            for (char& byte : value)
                byte = char(random.bounded(256u));
            const QByteArray key = ContentAddressed::keyFor(value);
            keys.append(key);
            values.insert(key, value);
            puts.push_back(sender.put(value, false));
        }
        ASSERT_TRUE(pumpUntil([&] {
            for (const QFuture<QByteArray>& put : puts)
                if (!put.isFinished())
                    return false;
            return true;
        }));
        QFuture<void> committed = sender.writer().commit();
        ASSERT_TRUE(pumpUntil([&] { return committed.isFinished(); }));
        ASSERT_EQ(failureOf(committed), QString());
    }
    ASSERT_EQ(sender.keyCount().result(), count);

    Node client(pool, false, nullptr);
    Node server(pool, [&sender](const GetValueRequest& request) { return sender.get(std::get<2>(request)).result(); });
    client.meet(server);
    server.meet(client);
    const std::unique_ptr<QThreadPool, void (*)(QThreadPool*)> drain(&pool, [](QThreadPool* p) { p->waitForDone(); });
    Packet::Lease lease = client.hub().lease(server.peer());
    ASSERT_TRUE(pumpUntil([&] { return client.hub().isConnectedTo(server.peer()); }));

    _template = QJsonObject{{"type", "Dara"}};
    std::unique_ptr<ProjectDescriptor> descriptor = create();
    ASSERT_TRUE(descriptor->store());
    const long long ownMetadata = descriptor->store()->metadata().ciphertext().keyCount().result();
    ASSERT_EQ(descriptor->store()->content(true).ciphertext().keyCount().result(), 0);
    {
        ContentDownloader downloader(client.hub());
        const QFuture<void> metadata = downloader.syncCiphertextBatch(
            ProjectStoreType(descriptor.get(), ProjectStoreType::Metadata), keys, {server.peer()}, "metadata");
        const QFuture<void> content = downloader.syncCiphertextBatch(
            ProjectStoreType(descriptor.get(), ProjectStoreType::Content), keys, {server.peer()}, "content");
        ASSERT_TRUE(pumpUntil([&] { return metadata.isFinished() && content.isFinished(); }, 240000));
        EXPECT_EQ(failureOf(metadata), QString());
        EXPECT_EQ(failureOf(content), QString());
        EXPECT_EQ(metadata.progressValue(), 100);
    }
    EXPECT_EQ(server.served.load(), 2 * count) << "each value once per store";

    // Every value, read back from both stores; the first time and after the
    // project was closed and opened again.
    for (const char* when : {"after the download", "after a reopen"}) {
        SCOPED_TRACE(when);
        if (QByteArray(when) == "after a reopen") {
            descriptor.reset();
            drainEvents();
            descriptor = load();
            ASSERT_TRUE(descriptor->store());
        }
        ContentAddressed::Store metadataStore = descriptor->store()->metadata().ciphertext();
        ContentAddressed::Store contentStore = descriptor->store()->content(true).ciphertext();
        std::vector<std::pair<QByteArray, QFuture<QByteArray>>> reads;
        for (const QByteArray& key : keys) {
            reads.emplace_back(key, metadataStore.get(key));
            reads.emplace_back(key, contentStore.get(key));
        }
        const QFuture<long long> contentCount = contentStore.keyCount();
        const QFuture<long long> metadataCount = metadataStore.keyCount();
        ASSERT_TRUE(pumpUntil([&] {
            for (const auto& read : reads)
                if (!read.second.isFinished())
                    return false;
            return contentCount.isFinished() && metadataCount.isFinished();
        }));
        int wrong = 0;
        for (const auto& read : reads)
            wrong += failureOf(read.second).isEmpty() && read.second.result() == values.value(read.first) ? 0 : 1;
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(contentCount.result(), count) << "the receiving store holds exactly the sender's values";
        EXPECT_EQ(metadataCount.result(), ownMetadata + count);
    }
    descriptor.reset();
    drainEvents();
}

} // namespace ContentDownloaderEndToEndTestLocal
