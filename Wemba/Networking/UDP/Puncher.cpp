/*
 * Asks one connected peer that offers the punching service to help reach another peer, then dials
 * the addresses it answers with, all at once, and takes the first that completes. start sends the
 * request and hands back a pending candidate, or null when there is nobody to ask. The answer
 * arrives through the watcher and becomes a set of attempts owned here. Once one has won, the
 * connection, session, peer key and ordering come from that attempt.
 */
#include "Wemba/Networking/UDP/Puncher.h"

#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PunchingService.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/UDP/Initiator.h"
#include "Wemba/Networking/UDP/Listener.h"

#include <QHostAddress>

namespace UDP {

std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> Puncher::start(Listener& listener,
                                                                                         RPC::Hub& hub,
                                                                                         const PeerKey& peer,
                                                                                         QObject* parent)
{
    Set<PeerKey> rendezvous = hub.connectedPeersImplementing<PunchingService>(false);
    if (rendezvous.isEmpty())
        return nullptr;
    PunchingRequest request;
    request.peer(peer);
    request.localAddresses(Set<QUrl>(listener.addresses()));
    // One rendezvous peer is asked, even when several are connected; if it fails, no second one is
    // tried.
    const QFuture<PunchingResponse> answer = hub.send<PunchingService::Punch>(rendezvous.takeSomeElement(), request);
    if (answer.isCanceled())
        return nullptr;
    auto* puncher = new Puncher(listener, hub.privateKey(), peer, parent);
    std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> owned(puncher);
    puncher->watch(answer);
    return owned;
}

Puncher::Puncher(Listener& listener, const PrivateKey& own, const PeerKey& peer, QObject* parent)
    : Packet::Connecting(parent), _listener(listener), _own(own), _peer(peer),
      _watchers(new Watcher::Bag<Puncher>(this))
{
}

Puncher::~Puncher()
{
    // The watcher goes first, so that a late answer finds nobody; the
    // attempts are deleted later and report to nobody.
    delete _watchers;
    // _winner points at an attempt that _attempts owns, so it is cleared before they go.
    _watchers = nullptr;
    _winner = nullptr;
    _attempts.clear();
}

void Puncher::watch(const QFuture<PunchingResponse>& answer)
{
    _watchers->watch(answer, &Puncher::answered, &Puncher::fail);
}

void Puncher::fail()
{
    // The watcher, a refusal and the attempt count can all lead here, so failure is reported only
    // while the candidate is still pending.
    if (status() == Pending)
        emit failed(*this);
}

void Puncher::answered(const PunchingResponse& response)
{
    if (response.success() == PunchingSuccess::No) {
        fail();
        return;
    }
    const Set<QUrl> addresses = response.remoteAddresses();
    for (const QUrl& address : addresses) {
        const int port = address.port();
        // QUrl gives -1 for a missing port, which is dialled as 0 rather than wrapping to 65535.
        auto attempt = Initiator::dial(_listener, QHostAddress(address.host()), quint16(port < 0 ? 0 : port), _own,
                                       _peer, this);
        if (!attempt)
            continue;
        Initiator* raw = attempt.get();
        // The Puncher is the context: an attempt deleted after it reports to
        // nobody.
        QObject::connect(raw, &Packet::Connecting::succeeded, this, &Puncher::attemptSucceeded);
        QObject::connect(raw, &Packet::Connecting::failed, this, [this] { attemptFailed(); });
        _attempts.emplace(raw, std::move(attempt));
        ++_pending;
    }
    // Addresses that could not even be dialled count as failed at once.
    if (_pending == 0 && !addresses.isEmpty())
        fail();
}

void Puncher::attemptSucceeded(Packet::Connecting& attempt)
{
    // A candidate ends once: the first attempt to complete is the
    // connection, and later ones go with the Puncher.
    if (_winner)
        return;
    // Set before the signal, because a receiver may call makeConnection at once and would get null
    // without a winner.
    _winner = &attempt;
    emit succeeded(*this);
}

void Puncher::attemptFailed()
{
    // With three attempts dialled, two failures bring the count from 3 to 1 and the third to 0,
    // which fails the whole candidate. A success doesn't lower the count.
    if (--_pending == 0 && !_winner)
        fail();
}

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Puncher::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    if (!_winner)
        return nullptr;
    return _winner->makeConnection(dispatcher, parent);
}

int Puncher::compare(const Packet::Connecting& other) const
{
    if (&other == this)
        return 0;
    // Without a winner this candidate orders below any other.
    return _winner ? _winner->compare(other) : -1;
}

QByteArray Puncher::session() const
{
    return _winner ? _winner->session() : QByteArray();
}

PeerKey Puncher::peerKey() const
{
    // Before an attempt wins, this is the key that start was asked to reach.
    return _winner ? _winner->peerKey() : _peer;
}

} // namespace UDP
