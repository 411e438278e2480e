#pragma once

#include "Support/FakeHub.h"

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/RPC/Session.h"

#include <QHash>
#include <QList>

#include <memory>

// A hub double for transports: it keeps the candidates a listener or a test
// hands it, makes an RPC session (served by the protocol map) of each that
// succeeds and keeps the newest session per device. Everything on the thread
// that made it.
class SessionHub : public FakeHub, public RPC::Session::Owner {
    Q_OBJECT
public:
    explicit SessionHub(RPC::Protocol::Map& map);
    ~SessionHub() override;

    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override;
    void addConnected(Packet::Connecting& candidate) override;
    void disconnected(const RPC::Session& session) override;

    // The newest session of the device, or none.
    RPC::Session* session(const PeerKey& peer) const;
    int succeeded() const { return _succeeded; }
    int failed() const { return _failed; }
    int lostSessions() const { return _lost; }

private:
    RPC::Protocol::Map& _sessionMap;
    std::vector<std::unique_ptr<RPC::Session>> _sessions;
    QHash<PeerKey, RPC::Session*> _newest;
    int _succeeded = 0;
    int _failed = 0;
    int _lost = 0;
};
