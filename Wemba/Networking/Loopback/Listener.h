#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/PacketListener.h"

#include <memory>

namespace Packet {
class Hub;
}

namespace Loopback {

struct State;

// A node of the simulated network: registered under the hub's key, it hands
// each accepted connection to the hub. Only the first listener of a key is
// registered.
class Listener : public Packet::Listener {
    Q_OBJECT
public:
    // The latency applies to the packets that the accepting ends send.
    Listener(const Interval& latency, Packet::Hub& hub, QObject* parent = nullptr);
    ~Listener() override;

    // "loopback:" and the node's key in base64url.
    QSet<QUrl> addresses() const override;

    // Posts a call of connectTo to the listener's thread; any thread.
    void queueConnectTo(const PeerKey& from, const std::shared_ptr<Loopback::State>& state);

public slots:
    // Accepts a connection from the node from on the shared state: the hub
    // makes the accepting end at once. It never drops by itself and never
    // blocks reconnecting.
    void connectTo(const PeerKey& from, const std::shared_ptr<Loopback::State>& state);

protected:
    bool event(QEvent* event) override;

private:
    Packet::Hub& _hub;
    const PeerKey _own;
    const Interval _latency;
};

} // namespace Loopback
