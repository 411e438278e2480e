#pragma once

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/Relay/MediationResponse.h"

#include <QFuture>

#include <memory>

namespace RPC {
class Hub;
class Session;
} // namespace RPC

namespace Watcher {
template <typename T>
class Bag;
}

namespace Relay {

// An outgoing routed connection while the router mediates it: runs the
// handshake with the target through the router's OpenConnection and, when
// the target accepted and the response proves its key, asks the router to
// start polling and succeeds. Its connection registers the channel with the
// relay client of the session with the router. No time-out of its own: a
// mediation never answered stays pending until the attempt is dropped. Used
// on the hub's thread.
class Initiator : public Packet::Connecting {
    Q_OBJECT
public:
    Initiator(RPC::Hub& hub, const PeerKey& router, const PeerKey& target, Handshake::Initiator&& handshake,
              const QFuture<MediationResponse>& mediation, QObject* parent = nullptr);
    ~Initiator() override;

    // The mediation's answer.
    void setValue(const MediationResponse& response);

    // Null when the session with the router has gone meanwhile.
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // 0 for this very candidate, else 1: an outgoing routed attempt ranks
    // above any other candidate.
    int compare(const Packet::Connecting& other) const override;
    // Valid after succeeded.
    QByteArray session() const override;
    // The target; after succeeded the key the handshake proved (the same).
    PeerKey peerKey() const override;

private:
    RPC::Session* routerSession() const;

    Handshake::Initiator _handshake;
    RPC::Hub& _hub;
    const PeerKey _router;
    const PeerKey _target;
    Watcher::Bag<Initiator>* _watchers;
    std::unique_ptr<Handshake::Result> _result;
    QByteArray _identifier;
};

} // namespace Relay
