// The RPC latency table.
//   Record            exchanges logged (request and response) per second, over
//                     16 peers and 8 procedures; the rows expire after an hour,
//                     so the table grows through the run
//   ToNumbers/N       toNumbers({"count", "median", "max"}) over a table of N
//                     rows: three copies of the rows and one median
//   Filtered/N        the same over filter({"direction": "out"}), half the rows
#include "tests/Support/FakeHub.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/Latency/Table.h"
#include "Wemba/Networking/ServiceInfo.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <vector>

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_LatencyTableBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    Cryptography::init();
}

struct Traffic {
    std::vector<PeerKey> peers;
    std::vector<QByteArray> procedures;
    QByteArray session = QByteArray(16, '\x07');

    Traffic()
    {
        for (int i = 0; i < 16; ++i)
            peers.push_back(PrivateKey::random().publicKey());
        auto it = ServiceInfo::names().begin();
        for (int i = 0; i < 8 && it != ServiceInfo::names().end(); ++i, ++it)
            procedures.push_back(it->first);
    }

    void log(RPC::Latency::Table& table, quint64 n) const
    {
        const PeerKey& peer = peers[n % peers.size()];
        const auto direction = n % 2 ? RPC::Direction::Incoming : RPC::Direction::Outgoing;
        const QByteArray key = session + QByteArray::number(n);
        table.logRequest(peer, direction, key, procedures[n % procedures.size()]);
        table.logResponse(peer, direction, key, n % 5 != 0);
    }
};

void Record(benchmark::State& state)
{
    ensureApplication();
    FakeHub hub;
    RPC::Latency::Table table(hub);
    const Traffic traffic;
    quint64 n = 0;
    for (auto _ : state)
        traffic.log(table, n++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Record)->UseRealTime();

void aggregate(benchmark::State& state, const std::map<QString, QString>& conditions)
{
    ensureApplication();
    FakeHub hub;
    RPC::Latency::Table table(hub);
    const Traffic traffic;
    for (quint64 n = 0; n < quint64(state.range(0)); ++n)
        traffic.log(table, n);
    const QList<QString> aggregators{"count", "median", "max"};
    for (auto _ : state) {
        const auto results = table.filter(conditions).toNumbers(aggregators);
        benchmark::DoNotOptimize(results);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ToNumbers(benchmark::State& state)
{
    aggregate(state, {});
}
BENCHMARK(ToNumbers)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Filtered(benchmark::State& state)
{
    aggregate(state, {{"direction", "out"}});
}
BENCHMARK(Filtered)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
