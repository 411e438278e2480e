// RPC round trips over the simulated loopback network, without latency,
// against the in-process connection of a device to itself.
//   RoundTripInProcess  an empty call to the own key over the in-process
//                       connection, from send to the resolved future
//   RoundTripLoopback   the same call between two nodes of the loopback
//                       network on one thread: each packet crosses by a queued
//                       call on the receiving end
//   HubInProcess        an empty call through a real hub to its own key:
//                       re-posted to the hub's thread, then the in-process
//                       session
//   HubLoopback         the same call through a real hub to another real hub
//                       on the loopback network
// All report calls per second and p50/p99 latency (µs).
#include "tests/Support/FakeHub.h"
#include "tests/Wemba/Networking/Support/HubDevice.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Identifier.h"
#include "Wemba/Model/PylvanNone.h"
#include "Wemba/Networking/LocalConnecting.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Session.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

inline constexpr Identifier<16> emptyCallId("c3a0e5d27b914f68a1d4e07b52c9f316");
using EmptyCall = RPC::Procedure<PylvanNone, PylvanNone, emptyCallId>;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_LoopbackBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

class NoOwner : public RPC::Session::Owner {
public:
    void disconnected(const RPC::Session&) override {}
};

// A node whose listener turns each accepted connection into a session.
class Node : public FakeHub {
public:
    explicit Node(RPC::Protocol::Map& map) : _map(map)
    {
        listener = std::make_unique<Loopback::Listener>(Loopback::Interval(), *this);
    }
    ~Node() override
    {
        session.reset();
        listener.reset();
    }
    void addConnected(Packet::Connecting& candidate) override
    {
        session = std::make_unique<RPC::Session>(candidate, _map, *this, owner);
    }

    NoOwner owner;
    std::unique_ptr<Loopback::Listener> listener;
    std::unique_ptr<RPC::Session> session;

private:
    RPC::Protocol::Map& _map;
};

struct Rig {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};

    Rig()
    {
        map.addSync<EmptyCall>([](RPC::Connection&, const PylvanNone&) { return PylvanNone(); });
    }
};

// Times each call that call() starts, until its future finishes.
template <typename Call>
void timeCalls(benchmark::State& state, Call call)
{
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QFuture<PylvanNone> future = call();
        while (!future.isFinished())
            QCoreApplication::processEvents();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void roundTrips(benchmark::State& state, RPC::Session& session)
{
    const QByteArray request = RPC::Payload<PylvanNone>::encode(PylvanNone());
    timeCalls(state, [&] {
        auto promise = std::make_unique<RPC::Promise<PylvanNone>>();
        QFuture<PylvanNone> future = promise->future();
        session.send(EmptyCall::identifierBytes(), request, std::move(promise));
        return future;
    });
}

void RoundTripInProcess(benchmark::State& state)
{
    ensureApplication();
    Rig rig;
    FakeHub hub;
    NoOwner owner;
    Local::Connecting candidate(hub.peerKey());
    RPC::Session session(candidate, rig.map, hub, owner);
    roundTrips(state, session);
}
BENCHMARK(RoundTripInProcess)->UseRealTime();

void RoundTripLoopback(benchmark::State& state)
{
    ensureApplication();
    Rig rig;
    Node client(rig.map);
    Node server(rig.map);
    Loopback::Connector connector(client, Loopback::Interval(), Loopback::Interval(), Loopback::Interval());
    auto candidate = connector.connectTo(QUrl(), server.peerKey(), nullptr);
    if (!candidate) {
        state.SkipWithError("the server's listener refused");
        return;
    }
    RPC::Session session(*candidate, rig.map, client, client.owner);
    roundTrips(state, session);
}
BENCHMARK(RoundTripLoopback)->UseRealTime();

void HubInProcess(benchmark::State& state)
{
    ensureApplication();
    QThreadPool pool;
    {
        HubDevices::Device device(pool);
        timeCalls(state, [&] { return device.hub->send<TestProcedures::None>(device.peer(), PylvanNone()); });
    }
    pool.waitForDone();
}
BENCHMARK(HubInProcess)->UseRealTime();

void HubLoopback(benchmark::State& state)
{
    ensureApplication();
    QThreadPool pool;
    {
        HubDevices::Device client(pool);
        HubDevices::Device server(pool);
        for (HubDevices::Device* device : {&client, &server}) {
            LocalHub& hub = *device->hub;
            hub.connectMultiplexer().addConnector("loopback", std::make_unique<Loopback::Connector>(
                                                                  hub, Loopback::Interval(), Loopback::Interval(),
                                                                  Loopback::Interval()));
            hub.listeners().emplace_back(new Loopback::Listener(Loopback::Interval(), hub, &hub));
        }
        client.hub->certificates().addCertificate(
            server.certificate({QStringLiteral("loopback:") + server.peer().encodeBase64()}), false);
        const Packet::Lease lease = client.hub->lease(server.peer());
        HubDevices::spinUntil([&] { return client.hub->isConnectedTo(server.peer()); });
        timeCalls(state, [&] { return client.hub->send<TestProcedures::None>(server.peer(), PylvanNone()); });
    }
    pool.waitForDone();
}
BENCHMARK(HubLoopback)->UseRealTime();

} // namespace
