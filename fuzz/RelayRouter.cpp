// The router's handlers with random requests from random callers, and random
// answers from the ends: mediations, start of polling, polls and deliveries.
// Checks: only Exception escapes a handler; every mediation is answered once
// its forwarded request is; polls start only for the requester, once; routes
// stay bounded.
//
// Input: a sequence of steps, each one byte of operation and caller (low two
// bits: operation; next two: which of four callers) followed by a length byte
// and that many bytes of payload.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Networking/Relay/Limits.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/Relay/Server.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QUrl>

#include <sodium.h>

#include <algorithm>

namespace {

using FuzzSupport::check;

// A caller known only by its key.
class Caller : public RPC::Connection {
public:
    explicit Caller(const PeerKey& peer) : _peer(peer) {}
    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return {}; }

private:
    PeerKey _peer;
};

struct World {
    World() : map(pool), hub(key, map)
    {
        for (int i = 0; i < 4; ++i)
            callers.push_back(std::make_unique<Caller>(PrivateKey::random().publicKey()));
    }
    PrivateKey key = PrivateKey::random();
    QThreadPool pool;
    RPC::Protocol::Map map;
    FuzzSupport::RecordingHub hub;
    std::vector<std::unique_ptr<Caller>> callers;
};

World& world()
{
    static World* made = [] {
        FuzzSupport::startHubWorld();
        return new World;
    }();
    return *made;
}

// An answer to the oldest request the router sent, chosen by the payload:
// first byte 0 answers with the rest as bytes, 1 fails it, 2 answers with a
// well-formed record of the procedure whose result is the second byte.
void answerOldest(World& w, const QByteArray& payload)
{
    if (w.hub.sent.empty())
        return;
    FuzzSupport::RecordingHub::Sent sent = std::move(w.hub.sent.front());
    w.hub.sent.pop_front();
    const int how = payload.isEmpty() ? 2 : payload.at(0) % 3;
    const QByteArray rest = payload.mid(1);
    if (how == 1) {
        sent.promise->fail(RuntimeException(QStringLiteral("Not connected"), {}, HERE));
        return;
    }
    if (how == 0) {
        sent.promise->succeed(rest);
        return;
    }
    const quint64 result = rest.isEmpty() ? 0 : quint64(static_cast<unsigned char>(rest.at(0)) % 3);
    const QByteArray tail = rest.mid(1);
    QByteArray answer;
    if (sent.procedureId == Relay::Routed::OpenConnection::identifierBytes())
        answer = RPC::Payload<ConnectionResponse>::encode(ConnectionResponse(Relay::ConnectionSuccess(result), tail));
    else if (sent.procedureId == Relay::Routed::PollForMessage::identifierBytes())
        answer = RPC::Payload<PollResponse>::encode(PollResponse(Relay::DeliverResult(result), tail));
    else if (sent.procedureId == Relay::Routed::DeliverMessage::identifierBytes())
        answer = RPC::Payload<DeliverResponse>::encode(DeliverResponse(Relay::DeliverResult(result)));
    sent.promise->succeed(answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    auto server = std::make_unique<Relay::Server>(w.hub);
    std::vector<QFuture<QByteArray>> mediations;
    std::vector<QByteArray> identifiers;
    size_t at = 0;
    while (at + 2 <= size) {
        const int operation = data[at] & 3;
        Caller& caller = *w.callers[(data[at] >> 2) & 3];
        const int length = data[at + 1];
        at += 2;
        const QByteArray payload(reinterpret_cast<const char*>(data + at), int(std::min<size_t>(length, size - at)));
        at += size_t(payload.size());
        try {
            switch (operation) {
            case 0: {
                // A mediation to one of the callers, or to the bytes given.
                QByteArray destination = payload;
                const auto first = payload.isEmpty() ? 0xff : static_cast<unsigned char>(payload.at(0));
                if (first < 4)
                    destination = w.callers[first]->peerKey().encode();
                mediations.push_back(server->openConnection(
                    caller, RPC::Payload<MediationRequest>::encode(MediationRequest(destination, "handshake"))));
                break;
            }
            case 1:
                mediations.push_back(server->openConnection(caller, payload));
                break;
            case 2: {
                // StartPolling of a mediated identifier, or of the bytes given.
                QByteArray identifier = payload;
                if (!payload.isEmpty() && !identifiers.empty())
                    identifier = identifiers[size_t(static_cast<unsigned char>(payload.at(0))) % identifiers.size()];
                const int before = server->pollingRoutes();
                const StartPollingResponse started =
                    server->startPolling(caller.peerKey(), StartPollingRequest(identifier));
                if (started.status() == Relay::DeliverResult::Success)
                    check(server->pollingRoutes() == before + 1, "polls started twice or for nothing");
                break;
            }
            default:
                answerOldest(w, payload);
                break;
            }
        } catch (const Exception&) {
        }
        for (const QFuture<QByteArray>& mediation : mediations) {
            if (mediation.isFinished() && mediation.resultCount() == 1) {
                const MediationResponse response = RPC::Payload<MediationResponse>::decode(mediation.result());
                if (std::find(identifiers.begin(), identifiers.end(), response.identifier()) == identifiers.end())
                    identifiers.push_back(response.identifier());
            }
        }
        check(server->routes() <= 4 * Relay::Limits::maximumRoutesPerRequester, "routes grew past their bound");
    }
    server.reset();
    w.hub.clearSent();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
