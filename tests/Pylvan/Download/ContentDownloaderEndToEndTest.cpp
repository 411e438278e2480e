// The content downloader on a real hub, fetching from two peer-server
// doubles on the in-process loopback network (with latency): every value
// once, never more than 16 requests in flight at the servers, both used.
#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/DescriptorFixture.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"
#include "Wemba/Util/Promise.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QtEndian>
#include <QMutex>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <vector>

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
