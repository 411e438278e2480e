#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Watcher.h"

#include <map>
#include <memory>

class PunchingResponse;

namespace RPC {
class Hub;
}

namespace UDP {

class Initiator;
class Listener;

// One attempt to reach a device behind a NAT through a rendezvous: a
// connected peer serving PunchingService is asked to introduce the two; it
// tells the target to dial this device and answers with the addresses under
// which it sees the target. Every address is then dialled at once over uTP,
// and the first handshake that completes is the connection; attempts that
// complete after it are ignored and go with the Puncher.
//
// The Puncher fails on a No, when the call fails, or after its last attempt
// has failed; an answer with no address leaves it pending until its owner
// gives up on it. Every attempt reports to the Puncher only while it lives,
// so nothing reaches it after it is gone and no failure follows a success.
// Lives on the listener's thread.
class Puncher : public Packet::Connecting {
    Q_OBJECT
public:
    // Asks one connected rendezvous to introduce this device to peer; null
    // when no connected peer serves PunchingService or the call cannot be
    // sent.
    static std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> start(Listener& listener,
                                                                                           RPC::Hub& hub,
                                                                                           const PeerKey& peer,
                                                                                           QObject* parent);

    Puncher(Listener& listener, const PrivateKey& own, const PeerKey& peer, QObject* parent);
    ~Puncher() override;

    // The winning attempt's; asked only after succeeded.
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // 0 for this Puncher; otherwise the winner's answer, -1 without one.
    int compare(const Packet::Connecting& other) const override;
    // The winner's; empty without one.
    QByteArray session() const override;
    // The winner's; the target's key without one.
    PeerKey peerKey() const override;

    // Waits for the rendezvous's answer.
    void watch(const QFuture<PunchingResponse>& answer);
    // The rendezvous's answer: dials every address it names unless it is No.
    void answered(const PunchingResponse& response);
    // The call to the rendezvous failed.
    void fail();

    // Attempts started and not failed.
    int pending() const { return _pending; }
    // Attempts made.
    int attempts() const { return int(_attempts.size()); }

private:
    void attemptSucceeded(Packet::Connecting& attempt);
    void attemptFailed();

    Listener& _listener;
    const PrivateKey& _own;
    PeerKey _peer;
    Watcher::Bag<Puncher>* _watchers;
    std::map<Initiator*, std::unique_ptr<Initiator, DelayedDestructor<Initiator>>> _attempts;
    Packet::Connecting* _winner = nullptr;
    int _pending = 0;
};

} // namespace UDP
