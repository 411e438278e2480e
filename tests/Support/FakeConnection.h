#pragma once

#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/PromiseBase.h"

#include <QUrl>

// A device as a target of calls that only knows its key and address: what
// handlers read of the connection they serve.
class FakeConnection : public RPC::Connection {
    Q_OBJECT
public:
    explicit FakeConnection(const PeerKey& peer, const QUrl& address = QUrl("tcp://127.0.0.1:1"))
        : _peer(peer), _address(address)
    {
    }

    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    // Nothing is carried: the promise is dropped unanswered.
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return _address; }

private:
    PeerKey _peer;
    QUrl _address;
};
