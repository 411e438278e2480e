// Certificates stored per second, as peers push them: each stored one costs
// its signature check, so its anchors are libsodium's crypto_sign_open of a
// signed digest alone and crypto_sign_verify_detached of its signature over
// the digest, in the same run. A stale push, refused before verifying, costs
// no signature check. Then the question every choice of peers for a service
// asks: peersImplementing over 10,000 certificates, once answered from the
// per-service cache and once asked fresh, next to a plain walk of a hash of
// 10,000 keys collecting them into a set.
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <benchmark/benchmark.h>

#include <sodium.h>

#include <vector>

namespace {

RPC::ProcedureId id(unsigned char byte)
{
    RPC::ProcedureId identifier;
    identifier.fill(byte);
    return identifier;
}

// Certificates of distinct keys, each serving three procedures, made now.
const std::vector<PeerCertificate>& certificates(std::size_t count)
{
    static std::vector<PeerCertificate> made;
    const QByteArray protocols = RPC::Protocol::Filter({id(1), id(2), id(3)}, 0.001).serialize();
    const QDateTime now = QDateTime::currentDateTimeUtc().addSecs(-60);
    while (made.size() < count) {
        const PrivateKey key = PrivateKey::random();
        PeerCertificate certificate;
        certificate.encodedPeerKey(key.publicKey().encode())
            .freshness(now)
            .encodedProtocols(protocols)
            .encodedAddresses({QStringLiteral("tcp://10.1.%1.%2:4000").arg(made.size() / 250).arg(made.size() % 250),
                               QStringLiteral("udp://10.1.0.1:%1").arg(made.size())});
        certificate.sign(key);
        made.push_back(certificate);
    }
    return made;
}

void AddCertificate(benchmark::State& state)
{
    const std::vector<PeerCertificate>& all = certificates(4096);
    auto database = std::make_unique<CertificateDatabase>();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == all.size()) {
            state.PauseTiming();
            database = std::make_unique<CertificateDatabase>();
            next = 0;
            state.ResumeTiming();
        }
        if (!database->addCertificate(all[next++], false))
            state.SkipWithError("not stored");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddCertificate)->Unit(benchmark::kMicrosecond);

// The same certificates again: refused before any signature check.
void AddStaleCertificate(benchmark::State& state)
{
    const std::vector<PeerCertificate>& all = certificates(4096);
    CertificateDatabase database;
    for (const PeerCertificate& certificate : all)
        database.addCertificate(certificate, false);
    std::size_t next = 0;
    for (auto _ : state) {
        if (database.addCertificate(all[next], false))
            state.SkipWithError("stored again");
        next = (next + 1) % all.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AddStaleCertificate)->Unit(benchmark::kMicrosecond);

// The share of PeerCertificate::verify in a stored certificate.
void VerifyCertificate(benchmark::State& state)
{
    const std::vector<PeerCertificate>& all = certificates(4096);
    std::size_t next = 0;
    for (auto _ : state) {
        if (!all[next].verify())
            state.SkipWithError("did not verify");
        next = (next + 1) % all.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(VerifyCertificate)->Unit(benchmark::kMicrosecond);

// The anchor: opening one 96-byte signed digest with libsodium.
void SodiumSignOpen(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const std::vector<PeerCertificate>& all = certificates(4096);
    std::size_t next = 0;
    unsigned char opened[96];
    unsigned long long length = 0;
    for (auto _ : state) {
        const PeerCertificate& certificate = all[next];
        const QByteArray signature = certificate.signature();
        const QByteArray key = certificate.encodedPeerKey();
        if (crypto_sign_open(opened, &length, reinterpret_cast<const unsigned char*>(signature.constData()),
                             quint64(signature.size()), reinterpret_cast<const unsigned char*>(key.constData()))
            != 0)
            state.SkipWithError("did not open");
        benchmark::DoNotOptimize(opened);
        next = (next + 1) % all.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SodiumSignOpen)->Unit(benchmark::kMicrosecond);

// The other anchor: the bare Ed25519 check of the 64-byte signature over the
// 32 digest bytes it signs, the check a certificate makes after its digest.
void SodiumVerifyDetached(benchmark::State& state)
{
    if (sodium_init() < 0)
        state.SkipWithError("libsodium did not start");
    const std::vector<PeerCertificate>& all = certificates(4096);
    std::vector<QByteArray> signatures, keys;
    for (const PeerCertificate& certificate : all) {
        signatures.push_back(certificate.signature());
        keys.push_back(certificate.encodedPeerKey());
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const auto* signature = reinterpret_cast<const unsigned char*>(signatures[next].constData());
        if (crypto_sign_verify_detached(signature, signature + crypto_sign_BYTES, 32,
                                        reinterpret_cast<const unsigned char*>(keys[next].constData()))
            != 0)
            state.SkipWithError("did not verify");
        next = (next + 1) % all.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SodiumVerifyDetached)->Unit(benchmark::kMicrosecond);

CertificateDatabase& tenThousand()
{
    static CertificateDatabase* database = [] {
        auto* made = new CertificateDatabase;
        for (const PeerCertificate& certificate : certificates(10000))
            made->addCertificate(certificate, false);
        return made;
    }();
    return *database;
}

void PeersImplementingCached(benchmark::State& state)
{
    CertificateDatabase& database = tenThousand();
    const RPC::ProcedureIds served{id(1), id(2)};
    const QString service = QStringLiteral("Served");
    for (auto _ : state) {
        const Set<PeerKey> peers = database.peersImplementing(service, served);
        if (peers.size() != 10000)
            state.SkipWithError("wrong answer");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(PeersImplementingCached)->Unit(benchmark::kMicrosecond);

// Every question under a new service name: each certificate tests its filter.
void PeersImplementingFresh(benchmark::State& state)
{
    CertificateDatabase& database = tenThousand();
    const RPC::ProcedureIds served{id(1), id(3)};
    int round = 0;
    for (auto _ : state) {
        const Set<PeerKey> peers = database.peersImplementing(QStringLiteral("Fresh%1").arg(round++), served);
        if (peers.size() != 10000)
            state.SkipWithError("wrong answer");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(PeersImplementingFresh)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The floor of the walk: collecting 10,000 keys of a hash into a set.
void HashWalkFloor(benchmark::State& state)
{
    QHash<PeerKey, bool> table;
    for (const PeerCertificate& certificate : certificates(10000))
        table.insert(certificate.peerKey(), true);
    for (auto _ : state) {
        Set<PeerKey> peers;
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            if (it.value())
                peers.insert(it.key());
        }
        benchmark::DoNotOptimize(peers.size());
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(HashWalkFloor)->Unit(benchmark::kMicrosecond);

} // namespace
