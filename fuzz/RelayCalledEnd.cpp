// The called end of routed connections, as a router drives it: an offered
// connection (ConnectionRequest: handshake decode, key check, hand-over to a
// real RPC session) and delivered packets (DeliverRequest: AEAD open and the
// session's dispatch). Checks: only Exception escapes; a connection is
// accepted only for the key its handshake proves; a delivery that fails ends
// its connection.
//
// Input: byte 0 chooses the mode (modulo 3): 0, the rest is a ConnectionRequest
// payload; 1, the rest is a DeliverRequest payload for an accepted connection
// (its identifier is 16 bytes of 0x11); 2, the rest is a packet that the
// caller seals properly before it is delivered.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/Datagram/Encoder.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/Client.h"
#include "Wemba/Networking/Relay/RoutedService.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <sodium.h>

namespace {

using FuzzSupport::check;

struct World {
    World() : map(pool), hub(callee, map) { Relay::Client::install(map); }

    PrivateKey callee = PrivateKey::random();
    PrivateKey caller = PrivateKey::random();
    PeerKey router = PrivateKey::random().publicKey();
    QThreadPool pool;
    RPC::Protocol::Map map;
    FuzzSupport::RecordingHub hub;
};

World& world()
{
    static World* made = [] {
        FuzzSupport::startHubWorld();
        return new World;
    }();
    return *made;
}

const QByteArray acceptedId(16, '\x11');

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    World& w = world();
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    // What the previous input left.
    w.hub.sessions.clear();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    w.hub.ended.clear();
    auto client = std::make_unique<Relay::Client>(w.hub);
    const int mode = data[0] % 3;

    if (mode == 0) {
        try {
            const ConnectionRequest request = RPC::Payload<ConnectionRequest>::decode(rest);
            const ConnectionResponse response =
                client->openConnection(w.router, request.source(), request.identifier(), request.payload());
            if (response.status() == Relay::ConnectionSuccess::Transmitted) {
                check(w.hub.sessions.size() == 1, "an accepted connection has no session");
                check(w.hub.sessions.front()->peerKey().encode() == request.source(),
                      "a connection was accepted for a key its handshake did not prove");
            } else {
                check(w.hub.sessions.empty(), "a refused connection has a session");
            }
        } catch (const Exception&) {
            check(w.hub.sessions.empty(), "a failed offer has a session");
        }
        client.reset();
        w.hub.sessions.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return 0;
    }

    // A real connection from the caller.
    Handshake::Initiator initiator(w.caller, w.callee.publicKey(), PrivateKey::random());
    const ConnectionResponse accepted =
        client->openConnection(w.router, w.caller.publicKey().encode(), acceptedId, initiator.encodeRequest());
    check(accepted.status() == Relay::ConnectionSuccess::Transmitted, "a valid connection was refused");
    QByteArray response = accepted.payload();
    const Handshake::Result keys = initiator.decodeResponse(response);
    QByteArray identifier = acceptedId;
    QByteArray payload;
    if (mode == 1) {
        try {
            const DeliverRequest request = RPC::Payload<DeliverRequest>::decode(rest);
            identifier = request.identifier();
            payload = request.payload();
        } catch (const Exception&) {
            return 0;
        }
    } else {
        try {
            payload = Datagram::Encoder(keys.sendSponge, keys.cipher.value_or(AuthenticatedEncryption::Cipher(0)))
                          .encode(rest);
        } catch (const Exception&) {
            return 0;
        }
    }
    const Relay::DeliverResult result = client->deliverMessage(identifier, payload);
    if (result != Relay::DeliverResult::Success && identifier == acceptedId)
        check(w.hub.ended.size() == 1, "a failed delivery left its connection running");
    if (result == Relay::DeliverResult::Success)
        check(identifier == acceptedId && w.hub.ended.empty(), "a delivery succeeded without its connection");
    client.reset();
    w.hub.sessions.clear();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
