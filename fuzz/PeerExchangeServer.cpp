// Feeds a peer's requests to the three peer-exchange handlers of a server
// over a database holding a few certificates. The first byte picks the
// handler (FilteredPeers, GetPeerCertificate, UpdatePeerCertificate), the
// rest is the request as the RPC layer hands it over. A request that does
// not decode, a key that is not 32 bytes and an unusable filter are refused
// with an exception; nothing may crash. Answers name only held devices, a
// filter is used only with a bounded hash count, a push is answered with the
// own certificate and leaves only valid certificates behind.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes requests of each kind to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerExchangerServer.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <QCoreApplication>
#include <QDir>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

// A fixed time makes the pushed seeds fresher or staler than the held certificates by a known
// amount, whatever the clock says.
const QDateTime made(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC);

// The own key ('\x10') and three held devices.
const std::vector<PrivateKey>& keys()
{
    // The order matters: index 0 is the server's own key, index 1 the caller, and 2 and 3 are the
    // devices whose certificates the seeds push.
    static const std::vector<PrivateKey> all{fixedKey('\x10'), fixedKey('\x11'), fixedKey('\x12'), fixedKey('\x13')};
    return all;
}

// Signs after the other fields are set, so that the signature covers them.
PeerCertificate certificate(const PrivateKey& key, const QDateTime& freshness)
{
    PeerCertificate made;
    made.encodedPeerKey(key.publicKey().encode())
        .freshness(freshness)
        .encodedProtocols(RPC::Protocol::Filter(PeerExchanger::identifiers(), 0.001).serialize())
        .encodedAddresses({QStringLiteral("tcp://192.0.2.1:4000")});
    made.sign(key);
    return made;
}

// Runs parallel to keys(), so held()[0] is the own certificate that a push must be answered with.
const std::vector<PeerCertificate>& held()
{
    static const std::vector<PeerCertificate> all = [] {
        std::vector<PeerCertificate> certificates;
        for (const PrivateKey& key : keys())
            certificates.push_back(certificate(key, made));
        return certificates;
    }();
    return all;
}

// Includes the own key, so a filter answer may name the server itself.
Set<PeerKey> heldKeys()
{
    Set<PeerKey> all;
    for (const PrivateKey& key : keys())
        all.insert(key.publicKey());
    return all;
}

// Turns a refused decode into an empty optional, which ends the case quietly. Only Exception is
// caught; anything else thrown escapes and ends the run.
template <typename Request>
std::optional<Request> decode(const QByteArray& bytes)
{
    try {
        return RPC::Payload<Request>::decode(bytes);
    } catch (const Exception&) {
        return std::nullopt;
    }
}

// Fills a new database for each input, so a certificate pushed by one is gone before the next. The
// held certificates themselves are signed only once.
void checkInput(const QByteArray& input)
{
    if (input.isEmpty())
        return;
    CertificateDatabase database;
    for (const PeerCertificate& certificate : held())
        database.addCertificate(certificate, false);
    PeerExchangerServer server(database, keys()[0].publicKey(), 2);
    const PeerKey caller = keys()[1].publicKey();
    const QByteArray payload = input.mid(1);

    switch (static_cast<unsigned char>(input[0]) % 3) {
    case 0:
        if (const auto request = decode<FilterRequest>(payload)) {
            // Being refused with an Exception is an allowed outcome, so the handler below is
            // empty; the checks apply to requests that the server answered.
            try {
                const FilterResponse response = server.filteredPeers(caller, *request);
                // Rebuilt from the request's bytes after the server has accepted them, so the
                // checks do not rest on the server's own copy of the filter.
                const PeerFilter filter = PeerFilter::deserialize(request->encodedPeerFilter());
                check(filter.bloomFilter().hashCount() <= RPC::Protocol::Filter::MaxHashCount,
                      "a filter with an unbounded hash count was used");
                for (const QByteArray& entry : response.encodedPeers()) {
                    const std::optional<PeerKey> key = PeerKey::from(entry, std::nothrow);
                    check(key && heldKeys().contains(*key), "a filter answer names a device not held");
                    // A Bloom filter can also match keys never put into it, so the answer is held
                    // against what the filter matches and not against an exact list of keys.
                    check(filter.contains(*key), "a filter answer names a device the filter does not match");
                }
            } catch (const Exception&) {
            }
        }
        break;
    case 1:
        if (const auto request = decode<PeerCertificateRequest>(payload)) {
            try {
                const ExchangeResponse response = server.getPeerCertificate(caller, *request);
                // Checks what is in the answer, not what is absent: a key asked for but not held,
                // such as that of '\x20' in the "keys" seed, may simply be left out.
                for (const PeerCertificate& answered : response.peers()) {
                    check(request->encodedPeers().contains(answered.encodedPeerKey()), "a device not asked for");
                    check(database.getCertificate(answered.peerKey()) == answered, "a certificate not held");
                }
            } catch (const Exception&) {
            }
        }
        break;
    default:
        if (const auto request = decode<PeerCertificate>(payload)) {
            try {
                // Sends the same push three times, because a repeat that brings nothing new must
                // still get the own certificate back.
                for (int i = 0; i < 3; ++i)
                    check(server.updatePeerCertificate(caller, *request) == held()[0], "a push not answered with the own certificate");
                // Goes through the whole database, so it also notices a held certificate replaced
                // by an invalid one.
                for (const PeerKey& key : database.peers())
                    check(database.getCertificate(key).verify(), "a pushed certificate that does not verify was stored");
            } catch (const Exception&) {
            }
        }
        break;
    }
    // Without a running event loop, posted events wait until delivered here, and deferred
    // deletions go only with the call that names them.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    auto write = [&](const char* name, char kind, const QByteArray& payload) {
        FuzzFiles::writeFile(dir.filePath(QString::fromLatin1(name)), QByteArray(1, kind) + payload);
    };
    // The first filter is built from all four held keys, the second from a single one with a
    // false-positive rate of 0.1, so that one may match further devices by chance.
    write("filter", 0, RPC::Payload<FilterRequest>::encode(FilterRequest(PeerFilter(heldKeys(), 0.001).serialize())));
    write("filter-one", 0,
          RPC::Payload<FilterRequest>::encode(FilterRequest(PeerFilter({keys()[2].publicKey()}, 0.1).serialize())));
    Set<QByteArray> asked;
    for (const PrivateKey& key : keys())
        asked.insert(key.publicKey().encode());
    // The one key in the request that the database does not hold.
    asked.insert(fixedKey('\x20').publicKey().encode());
    write("keys", 1, RPC::Payload<PeerCertificateRequest>::encode(PeerCertificateRequest(asked)));
    // Against the held freshness, the three pushes are a minute newer, of a device not held, and a
    // minute older.
    write("push-fresher", 2, RPC::Payload<PeerCertificate>::encode(certificate(keys()[2], made.addSecs(60))));
    write("push-new", 2, RPC::Payload<PeerCertificate>::encode(certificate(fixedKey('\x20'), made)));
    write("push-stale", 2, RPC::Payload<PeerCertificate>::encode(certificate(keys()[3], made.addSecs(-60))));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    FuzzFiles::initialize(writeSeeds);
    // Signs the four held certificates up front, so the first input is not slowed by it.
    held();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkInput(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
