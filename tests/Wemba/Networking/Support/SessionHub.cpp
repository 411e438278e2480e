/*
 * Turns each candidate that succeeds into an RPC session that lives as long as the hub, while a
 * separate index finds the newest one per peer.
 */
#include "SessionHub.h"

SessionHub::SessionHub(RPC::Protocol::Map& map) : FakeHub(&map), _sessionMap(map) {}

SessionHub::~SessionHub()
{
    // The index holds plain pointers into _sessions, so it is emptied before they dangle.
    _newest.clear();
    _sessions.clear();
}

void SessionHub::addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate)
{
    Packet::Connecting* raw = candidate.release();
    raw->setParent(this);
    QObject::connect(raw, &Packet::Connecting::succeeded, this, [this](Packet::Connecting& done) {
        ++_succeeded;
        addConnected(done);
        // Deferred, because the candidate is still emitting the signal that runs this.
        done.deleteLater();
    });
    QObject::connect(raw, &Packet::Connecting::failed, this, [this](Packet::Connecting& done) {
        ++_failed;
        done.deleteLater();
    });
}

void SessionHub::addConnected(Packet::Connecting& candidate)
{
    auto session = std::make_unique<RPC::Session>(candidate, _sessionMap, *this, *this);
    _newest.insert(session->peerKey(), session.get());
    _sessions.push_back(std::move(session));
}

void SessionHub::disconnected(const RPC::Session& session)
{
    ++_lost;
    // An older session may end after a newer one took its place; the newer entry must stay.
    if (_newest.value(session.peerKey()) == &session)
        _newest.remove(session.peerKey());
}

RPC::Session* SessionHub::session(const PeerKey& peer) const
{
    return _newest.value(peer);
}
