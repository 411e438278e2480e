// RPC sessions without a transport: the baseline the byte-stream, datagram
// and relay transports are compared against.
//   RoundTrip          an empty call to the device's own key over the
//                      in-process connection, from send to the resolved
//                      future; p50/p99 latency as counters (µs)
//   DispatchResponses  response frames parsed by Session::dispatch, each
//                      resolving one pending call
//   DispatchRequests   request frames parsed by Session::dispatch, each served
//                      by an inline handler whose answer frame is sent
#include "tests/Support/FakeHub.h"

#include "Wemba/Application/Application.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Identifier.h"
#include "Wemba/Model/PylvanNone.h"
#include "Wemba/Networking/LocalConnecting.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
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

inline constexpr Identifier<16> emptyCallId("6b1f3c2a9d8e4f507a6c5b4d3e2f1a09");
using EmptyCall = RPC::Procedure<PylvanNone, PylvanNone, emptyCallId>;

// The library may enter a benchmark function several times, so the application is made on the
// first call only and never deleted.
void ensureApplication()
{
    // QCoreApplication keeps references to argc and argv, so they are static and live as long as
    // it does.
    static int argc = 1;
    static char name[] = "bench_RPCSessionBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    // Memory as the daemon's process keeps it.
    Application::keepFreedMemory();
    Cryptography::init();
}

class NoOwner : public RPC::Session::Owner {
public:
    void disconnected(const RPC::Session&) override {}
};

// Counts what the session sends and keeps nothing.
class SinkConnection : public Packet::Connection {
public:
    SinkConnection(const PeerKey& peer, QObject* parent) : Packet::Connection(peer, parent) {}
    // The packet is dropped, so no answer comes back by itself: in DispatchResponses the calls
    // stay pending until their frames are dispatched by hand.
    void send(const QByteArray& packet) override { bytes += packet.size(); }
    QUrl peerAddress() const override { return QUrl(QStringLiteral("bench:peer")); }
    qint64 bytes = 0;
};

class SinkCandidate : public Packet::Connecting {
public:
    explicit SinkCandidate(const PeerKey& peer) : _peer(peer) {}
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(Packet::Dispatcher&,
                                                                                              QObject* parent) override
    {
        return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
            new SinkConnection(_peer, parent));
    }
    int compare(const Packet::Connecting&) const override { return 0; }
    QByteArray session() const override { return QByteArray(16, '\x05'); }
    PeerKey peerKey() const override { return _peer; }

private:
    PeerKey _peer;
};

// The map is built on the pool, so the pool is declared first and destroyed after it. Each
// benchmark declares its session after the rig, so the session goes before the map, hub and owner
// it was handed.
struct Rig {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FakeHub hub;
    NoOwner owner;

    Rig()
    {
        map.addSync<EmptyCall>([](RPC::Connection&, const PylvanNone&) { return PylvanNone(); });
    }
};

// The varint tag of request number n, as the session writes it.
QByteArray tagOf(quint32 n)
{
    // Seven bits go into each byte, lowest first, and the high bit says that another byte follows.
    // For n = 300, 300 & 0x7f is 0x2c and 2 is left, so 0xac is written, then 0x02.
    QByteArray tag;
    // The test comes last so that n = 0 still gives one byte, 0x00; the first request of a session
    // has that tag.
    do {
        quint8 byte = n & 0x7f;
        n >>= 7;
        if (n)
            byte |= 0x80;
        tag.append(char(byte));
    } while (n);
    return tag;
}

void RoundTrip(benchmark::State& state)
{
    ensureApplication();
    Rig rig;
    Local::Connecting candidate(PrivateKey::random().publicKey());
    RPC::Session session(candidate, rig.map, rig.hub, rig.owner);
    const QByteArray request = RPC::Payload<PylvanNone>::encode(PylvanNone());
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto promise = std::make_unique<RPC::Promise<PylvanNone>>();
        // The future has to be taken before send, because the promise is moved away there.
        QFuture<PylvanNone> future = promise->future();
        session.send(EmptyCall::identifierBytes(), request, std::move(promise));
        // Blocking here would stop the event loop of the thread the session was made on, so the
        // wait runs events instead.
        while (!future.isFinished())
            QCoreApplication::processEvents();
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // After the sort a percentile is an index: 1000 samples give 500 for p50 and 990 for p99, a
    // single sample gives 0 for both.
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(RoundTrip)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);

constexpr int batch = 512;

void DispatchResponses(benchmark::State& state)
{
    ensureApplication();
    Rig rig;
    SinkCandidate candidate(PrivateKey::random().publicKey());
    RPC::Session session(candidate, rig.map, rig.hub, rig.owner);
    const QByteArray answer = RPC::Payload<PylvanNone>::encode(PylvanNone());
    // Has to match the session's own numbering: both start at 0 with a new session and rise by one
    // per send, so each send needs exactly one next++. Out of step, a frame would name the wrong
    // call or none.
    quint32 next = 0;
    std::vector<QByteArray> frames(batch);
    std::vector<QFuture<PylvanNone>> futures(batch);
    for (auto _ : state) {
        // Sending the calls and building their answers stays out of the time. Pausing has a cost
        // of its own, which is spread over the 512 frames of the batch.
        state.PauseTiming();
        for (int i = 0; i < batch; ++i) {
            auto promise = std::make_unique<RPC::Promise<PylvanNone>>();
            futures[i] = promise->future();
            session.send(EmptyCall::identifierBytes(), answer, std::move(promise));
            // A response is the byte 0x01, the tag of the call it answers and the encoded result.
            frames[i] = QByteArray(1, '\x01') + tagOf(next++) + answer;
        }
        state.ResumeTiming();
        for (const QByteArray& frame : frames)
            session.dispatch(frame);
        benchmark::DoNotOptimize(futures.back().isFinished());
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(DispatchResponses)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);

void DispatchRequests(benchmark::State& state)
{
    ensureApplication();
    Rig rig;
    SinkCandidate candidate(PrivateKey::random().publicKey());
    RPC::Session session(candidate, rig.map, rig.hub, rig.owner);
    const QByteArray payload = RPC::Payload<PylvanNone>::encode(PylvanNone());
    std::vector<QByteArray> frames;
    // A request is the byte 0x00, the 16 identifier bytes, the tag and the payload. The zero is
    // made with the fill constructor because a string literal would end at it.
    for (int i = 0; i < batch; ++i)
        frames.push_back(QByteArray(1, '\x00') + EmptyCall::identifierBytes() + tagOf(quint32(i)) + payload);
    // The same frames, with tags 0 to 511, are dispatched again in each iteration. That works
    // because the wait at the end leaves no request of the last batch in progress; the wait is
    // timed, so sending the answers counts too.
    for (auto _ : state) {
        for (const QByteArray& frame : frames)
            session.dispatch(frame);
        // The answers go out from the event loop; the batch stays under the
        // session's limit of requests in progress.
        while (session.incomingRequests() > 0)
            QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(DispatchRequests)->UseRealTime()->MinWarmUpTime(0.5)->MinTime(2.0);

} // namespace
