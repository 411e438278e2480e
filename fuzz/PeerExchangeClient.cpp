// Feeds a peer's answers to the peer-exchange client, through the same
// promises the RPC layer completes. The first byte picks the call that is
// answered (GetPeerCertificate, FilteredPeers, UpdatePeerCertificate), the
// rest is the answer's payload. Nothing may crash: answers that do not
// decode are dropped, certificates are stored only when valid, and a filter
// answer is followed up with one request to the same peer for well-formed
// keys not held, its entries that are not keys skipped.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes answers of each kind to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/PeerExchangerClient.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"

#include <QCoreApplication>
#include <QDir>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;

// A fixed time keeps certificates independent of the clock, and the seeds place theirs a few
// seconds before or after it.
const QDateTime made(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC);

// One call the client sent.
struct Call {
    PeerKey peer;
    QByteArray procedure;
    QByteArray payload;
    // Owned here until the call is dropped; completing it hands the client its answer.
    std::unique_ptr<RPC::PromiseBase> promise;
};

// A hub with one connected peer that serves the exchange; it keeps the
// calls instead of sending them.
class CapturingHub : public RPC::Hub {
public:
    explicit CapturingHub(const PeerKey& peer) : _peer(peer) {}

    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    // Exactly one peer, whatever the flag, so that a push to the connected peers comes out as a
    // single call.
    Set<PeerKey> connectedPeers(bool) const override { return {_peer}; }
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Connected; }
    QUrl connectedAddress(const PeerKey&) const override { return {}; }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _own; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>) override {}
    void addConnected(Packet::Connecting&) override {}
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }
    RPC::Connection* lookupConnection(const PeerKey&) override { return nullptr; }
    // Takes over the promise and returns without answering. A follow-up sent while an earlier
    // answer is being handled also lands here and may make the vector grow; the running promise
    // survives that because only the pointer to it moves.
    void sendTo(const PeerKey& peer, const QByteArray& procedure, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        calls.push_back(Call{peer, procedure, payload, std::move(promise)});
    }
    // Claims each protocol for the one peer and none for others, in agreement with
    // peersImplementing.
    bool peerImplements(const PeerKey& peer, const QString&, const RPC::ProcedureIds&) const override
    {
        return peer == _peer;
    }
    Set<PeerKey> peersImplementing(const QString&, const RPC::ProcedureIds&) const override { return {_peer}; }

    std::vector<Call> calls;

private:
    PeerKey _peer;
    PrivateKey _key = fixedKey('\x30');
    // Computed from _key, so it must stay declared after it: members are initialized in the order
    // of their declaration.
    PeerKey _own = _key.publicKey();
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard = std::make_shared<Packet::Lease::Scoreboard>(*this);
};

// Signs last, after the fields that the signature has to cover are set. The local made hides the
// constant of the same name, which callers pass in as the freshness.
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

// The answering peer ('\x31') and a device the client holds ('\x32').
const PrivateKey& peerKey()
{
    static const PrivateKey key = fixedKey('\x31');
    return key;
}
const PrivateKey& heldKey()
{
    static const PrivateKey key = fixedKey('\x32');
    return key;
}
// Signed once and shared by all inputs; the initializer calls this so that the first input does
// not bear the cost.
const PeerCertificate& heldCertificate()
{
    static const PeerCertificate held = certificate(heldKey(), made);
    return held;
}

// Builds a hub, database and client for each input, so nothing stored by one answer affects the
// next. It makes the client send one call, completes that call's promise with the payload, then
// inspects the database and the calls recorded since.
void checkInput(const QByteArray& input)
{
    if (input.isEmpty())
        return;
    const PeerKey peer = peerKey().publicKey();
    // Declared outside the block so that it outlives the database and the client, which refers to
    // it.
    CapturingHub hub(peer);
    {
        CertificateDatabase database;
        // Stored before the client is attached, so this cannot make the client send a call ahead
        // of the one provoked below.
        database.addCertificate(heldCertificate(), false);
        PeerExchangerClient& client = database.addListener<PeerExchangerClient>(hub);
        // The cast keeps the remainder from going negative: byte 0xFF gives 255 % 3 = 0, while as
        // a signed char it would give -1 and fall to the last branch.
        const int kind = static_cast<unsigned char>(input[0]) % 3;
        if (kind == 0)
            client.requestCertificates(peer, {heldKey().publicKey()});
        else if (kind == 1)
            client.requestFiltered(peer, {PeerFilter({heldKey().publicKey()}, 0.01)});
        else
            client.certificateUpdated(heldCertificate());
        check(hub.calls.size() == 1, "one call expected");
        // A one-byte input answers with an empty payload. The checks follow directly, so they
        // cover what the client does before succeed returns.
        hub.calls[0].promise->succeed(input.mid(1));

        for (const PeerKey& key : database.peers())
            check(database.getCertificate(key).verify(), "an answer stored a certificate that does not verify");
        // Only a filter answer may lead to a second call. One that yields no follow-up, for
        // instance because it does not decode, goes to the else branch like the other kinds.
        if (kind == 1 && hub.calls.size() > 1) {
            check(hub.calls.size() == 2, "a filter answer is followed up once");
            const Call& follow = hub.calls[1];
            check(follow.peer == peer, "the follow-up goes to another peer");
            check(follow.procedure == PeerExchanger::GetPeerCertificate::identifierBytes(), "the follow-up is no key request");
            // Decoded without a try block: these bytes are the client's own encoding, so a failure
            // to decode them is an error and not a refusal.
            const PeerCertificateRequest request = RPC::Payload<PeerCertificateRequest>::decode(follow.payload);
            // For the "filtered" seed, which lists the held key, the key of '\x33' and the word
            // "short", the first and last entries must not appear here.
            for (const QByteArray& entry : request.encodedPeers()) {
                check(entry.size() == 32, "the follow-up asks for a malformed key");
                check(entry != heldKey().publicKey().encode(), "the follow-up asks for a held key");
            }
        } else {
            check(hub.calls.size() == 1, "an answer made another call");
        }
        // Destroys the promises, including that of an unanswered follow-up, while the client still
        // exists. Left to the hub's destructor, they would go after the database and its
        // listeners.
        hub.calls.clear();
    }
    // No event loop runs here, so posted events are delivered by hand. Deferred deletions need the
    // second call that names them; otherwise the objects would pile up from input to input.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    // Puts the selector byte before the payload, the layout that checkInput takes apart.
    auto write = [&](const char* name, char kind, const QByteArray& payload) {
        FuzzFiles::writeFile(dir.filePath(QString::fromLatin1(name)), QByteArray(1, kind) + payload);
    };
    // The answering peer's own certificate, one five seconds fresher than the held one, and one of
    // a device the client does not hold.
    const List<PeerCertificate> certificates{certificate(peerKey(), made), certificate(heldKey(), made.addSecs(5)),
                                             certificate(fixedKey('\x33'), made.addSecs(-5))};
    write("certificates", 0, RPC::Payload<ExchangeResponse>::encode(ExchangeResponse(certificates)));
    write("no-certificates", 0, RPC::Payload<ExchangeResponse>::encode(ExchangeResponse()));
    write("filtered", 1,
          RPC::Payload<FilterResponse>::encode(FilterResponse(
              {heldKey().publicKey().encode(), fixedKey('\x33').publicKey().encode(), QByteArray("short")})));
    // Answers a push with the certificate of the peer that was pushed to.
    write("own", 2, RPC::Payload<PeerCertificate>::encode(certificate(peerKey(), made)));
}

} // namespace

// The application object is left alive for the whole run, since delivering posted events needs it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    FuzzFiles::initialize(writeSeeds);
    heldCertificate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Copies the bytes, so nothing kept from an input points into the fuzzer's buffer.
    checkInput(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
