// The local hub's dispatch and connection keeping, each next to its anchor in
// this binary:
//   HubSendToSelf / SessionSendToSelf   an empty call to the device's own key
//                  through sendTo (re-posted, looked up, handed to the keeper)
//                  against the same call on the keeper's session directly;
//                  calls per second and p50/p99 latency (µs)
//   HubSendToPeer / SessionSendToPeer   the same to a second hub over the
//                  in-memory stream socket pair (handshake, encrypted frames)
//   ConnectPeers/100 / HandshakesOnly/100   a hub leasing 100 peers until all
//                  sessions stand, against the 100 bare transport handshakes
//                  over the same socket pairs
//   RankOnly/1000 / SelectAll/1000   ranking 1,000 certificate addresses alone,
//                  against a keeper's attempt round that goes through all of
//                  them (every connector refusing)
#include "tests/Wemba/Networking/Support/HubDevice.h"
#include "tests/Wemba/Networking/Support/MemoryNetwork.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/Session.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace HubDevices;

namespace {

// Creates the process's one QCoreApplication on the first call and leaves it alive to the end.
// argc and argv are static because QCoreApplication keeps referring to them for as long as it
// exists. Call this before making a device or socket.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_LocalHubBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

// Sorts the caller's samples in place and picks percentiles by index: of 1000 latencies, p50 is
// entry 500 and p99 entry 990. With no samples both percentiles are left out, and only the rate is
// reported.
void report(benchmark::State& state, std::vector<double>& latencies)
{
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Two devices over the in-memory pair, connected.
struct Pair {
    // The devices are built on the pool and the network is joined to their hubs, so declaration
    // order matters: members are destroyed in reverse, the lease first, then both devices, with
    // network and pool last.
    QThreadPool pool;
    MemoryNetwork network;
    Device a{pool};
    Device b{pool};
    Packet::Lease lease;

    Pair()
    {
        network.join("a", *a.hub);
        network.join("b", *b.hub);
        // Only a learns the other's certificate and address, so a is the side that can dial.
        a.hub->certificates().addCertificate(b.certificate({MemoryNetwork::address("b")}), false);
        lease = a.hub->lease(b.peer());
        // Waiting here keeps the handshake out of the measurements and gives sendLoop a connected
        // peer to resolve.
        spinUntil([this] { return a.hub->isConnectedTo(b.peer()); });
    }
};

// Sends one empty call at a time and waits for its answer, so the rate reflects round trips, not
// pipelined throughput. ThroughHub is a compile-time constant: both variants share all the code
// but the send itself.
template <bool ThroughHub>
void sendLoop(benchmark::State& state, LocalHub& hub, const PeerKey& target)
{
    const QByteArray request = RPC::Payload<PylvanNone>::encode(PylvanNone());
    // Resolved once, outside the timed loop, so the direct variant pays for no look-up per call.
    // The cast is unchecked and the pointer is not owned: the target must already have an RPC
    // session, which must last through the loop.
    auto* session = static_cast<RPC::Session*>(hub.getKnown(target)->resolve());
    std::vector<double> latencies;
    // Room for 1,048,576 samples, so that the vector does not reallocate during the timed loop
    // until a run exceeds that.
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto promise = std::make_unique<RPC::Promise<PylvanNone>>();
        // The future must be taken before the promise is moved into the send.
        QFuture<PylvanNone> future = promise->future();
        if (ThroughHub)
            hub.sendTo(target, TestProcedures::None::identifierBytes(), request, std::move(promise));
        else
            session->send(TestProcedures::None::identifierBytes(), request, std::move(promise));
        // Polls the event loop instead of blocking on the future, since a blocked thread would
        // deliver no events. Without sleeping there is also no wake-up delay in the latency.
        while (!future.isFinished())
            QCoreApplication::processEvents();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, latencies);
}

template <bool ThroughHub>
void SendToSelf(benchmark::State& state)
{
    ensureApplication();
    QThreadPool pool;
    Device device(pool);
    sendLoop<ThroughHub>(state, *device.hub, device.peer());
}

template <bool ThroughHub>
void SendToPeer(benchmark::State& state)
{
    ensureApplication();
    Pair pair;
    sendLoop<ThroughHub>(state, *pair.a.hub, pair.b.peer());
}

void HubSendToSelf(benchmark::State& state) { SendToSelf<true>(state); }
void SessionSendToSelf(benchmark::State& state) { SendToSelf<false>(state); }
void HubSendToPeer(benchmark::State& state) { SendToPeer<true>(state); }
void SessionSendToPeer(benchmark::State& state) { SendToPeer<false>(state); }
// Rates are taken over wall-clock time, so waiting and work on other threads count as well.
BENCHMARK(HubSendToSelf)->UseRealTime();
BENCHMARK(SessionSendToSelf)->UseRealTime();
BENCHMARK(HubSendToPeer)->UseRealTime();
BENCHMARK(SessionSendToPeer)->UseRealTime();

void ConnectPeers(benchmark::State& state)
{
    ensureApplication();
    const int count = int(state.range(0));
    QThreadPool pool;
    for (auto _ : state) {
        state.PauseTiming();
        MemoryNetwork network;
        auto hub = std::make_unique<Device>(pool);
        network.join("hub", *hub->hub);
        std::vector<std::unique_ptr<Device>> peers;
        for (int i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<Device>(pool));
            const QString name = QStringLiteral("p%1").arg(i);
            network.join(name, *peers.back()->hub);
            hub->hub->certificates().addCertificate(peers.back()->certificate({MemoryNetwork::address(name)}), false);
        }
        std::vector<Packet::Lease> leases;
        state.ResumeTiming();
        // Only the leasing and the wait for all sessions are timed; keys, devices and certificates
        // are made while the clock is paused.
        for (const auto& peer : peers)
            leases.push_back(hub->hub->lease(peer->peer()));
        spinUntil([&] { return hub->hub->connectedPeers(false).size() == count; });
        state.PauseTiming();
        // Leases go before the hub that granted them, and pending events are run while the network
        // still exists.
        leases.clear();
        hub.reset();
        peers.clear();
        drainEvents();
        state.ResumeTiming();
    }
    state.counters["sessions_per_s"] =
        benchmark::Counter(double(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(ConnectPeers)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// Nothing is paused here: making the sockets and tearing down the candidates count too, unlike the
// set-up and teardown in ConnectPeers.
void HandshakesOnly(benchmark::State& state)
{
    ensureApplication();
    const int count = int(state.range(0));
    const PrivateKey own = PrivateKey::random();
    std::vector<PrivateKey> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back(PrivateKey::random());
    for (auto _ : state) {
        std::vector<std::unique_ptr<Stream::Connecting>> candidates;
        int succeeded = 0;
        for (int i = 0; i < count; ++i) {
            auto* dialling = new MemorySocket;
            auto* accepting = new MemorySocket;
            MemorySocket::link(*dialling, *accepting);
            candidates.push_back(std::make_unique<Stream::Receiver>(MemorySocketPtr(accepting), keys[size_t(i)], nullptr));
            candidates.push_back(std::make_unique<Stream::Initiator>(MemorySocketPtr(dialling), own,
                                                                     keys[size_t(i)].publicKey(), true, nullptr));
            // Connects the two candidates just added: for i = 3 the vector holds 8, so j runs over
            // 6 and 7. Each side reports its own success, hence the wait for 2 * count.
            for (size_t j = candidates.size() - 2; j < candidates.size(); ++j)
                QObject::connect(candidates[j].get(), &Packet::Connecting::succeeded, [&succeeded] { ++succeeded; });
        }
        spinUntil([&] { return succeeded == 2 * count; });
        // Cleared while succeeded is still alive, because the connected lambdas hold a reference
        // to it.
        candidates.clear();
        drainEvents();
    }
    state.counters["handshakes_per_s"] =
        benchmark::Counter(double(state.iterations()) * count, benchmark::Counter::kIsRate);
}
BENCHMARK(HandshakesOnly)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

QStringList manyAddresses(int count)
{
    QStringList addresses;
    const char* schemes[] = {"tcp", "tls", "udp", "http"};
    for (int i = 0; i < count; ++i)
        addresses.append(QStringLiteral("%1://127.%2.%3.1:%4")
                             .arg(QLatin1String(schemes[i % 4]))
                             .arg(i / 250)
                             .arg(i % 250)
                             .arg(1000 + i));
    return addresses;
}

void RankOnly(benchmark::State& state)
{
    ensureApplication();
    // Parsed before the loop, so that only the ranking is timed.
    QList<QUrl> urls;
    for (const QString& text : manyAddresses(int(state.range(0))))
        urls.append(QUrl(text));
    for (auto _ : state) {
        int best = 100;
        for (const QUrl& url : urls)
            best = std::min(best, KnownPeer::rank(url));
        benchmark::DoNotOptimize(best);
    }
    // Without UseRealTime this rate is per second of CPU time.
    state.counters["addresses_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(urls.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(RankOnly)->Arg(1000);

void SelectAll(benchmark::State& state)
{
    ensureApplication();
    QThreadPool pool;
    Device device(pool);
    const PrivateKey other = PrivateKey::random();
    device.hub->certificates().addCertificate(
        TestCertificates::make(other, QDateTime::currentDateTimeUtc().addSecs(-10), {}, manyAddresses(int(state.range(0)))),
        false);
    // One keeper serves all iterations, so its retry state carries over from round to round and is
    // reset before each attempt.
    std::shared_ptr<KnownPeer> keeper = device.hub->getKnown(other.publicKey());
    for (auto _ : state) {
        // No connector at all: every address is blocked in turn.
        keeper->resetRetryTimeouts();
        keeper->connect();
    }
    state.counters["addresses_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(SelectAll)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
