#include "Pylvan/Realm/PersistentPeerRegistrationClient.h"

#include "Pylvan/Realm/Timer.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"

namespace {

using RegisterPersistentPeer = RPC::Catalogue::RealmService::RegisterPersistentPeer;

} // namespace

Realm::PersistentPeerRegistrationClient::PersistentPeerRegistrationClient(RPC::Hub& hub, const PeerKey& realmKey,
                                                                          QObject* parent, Clock& clock)
    : QObject(parent), _realmKey(realmKey), _hub(hub), _sender(hub, this), _timer(clock.makeTimer(this))
{
    _timer->setSingleShot(true);
    connect(_timer, &Timer::timeout, this, [this] { attempt(true); });
    connect(&_hub, &Packet::Hub::connected, this, &PersistentPeerRegistrationClient::onPeerConnected);
    _lease.emplace(_hub.lease(_realmKey));
    sendRegistrationRequest();
}

Realm::PersistentPeerRegistrationClient::~PersistentPeerRegistrationClient()
{
    // Fails the future now, not when a pending call lets go of its copy of
    // the promise; an answer that comes later finds it finished.
    _promise.setException(RuntimeException(Promise<Response>::defaultAbandonMessage(), {}, HERE));
}

void Realm::PersistentPeerRegistrationClient::sendRegistrationRequest()
{
    attempt(false);
}

void Realm::PersistentPeerRegistrationClient::attempt(bool fromTimer)
{
    if (_sent || _promise.future().isFinished())
        return;
    if (_hub.isConnectedTo(_realmKey)) {
        _timer->stop();
        _sent = true;
        // The outcome may come on any thread and touches only copies: the
        // promise is thread-safe, and the client may be gone meanwhile.
        const Promise<Response> promise = _promise;
        const PeerKey realmKey = _realmKey;
        _sender.send<RegisterPersistentPeer>(
            realmKey, QJsonObject(),
            [promise, realmKey](const QJsonObject& answer) { promise.setResult(Response(realmKey, QJsonObject(answer))); },
            [promise](const Exception& e) { promise.setException(e); });
        return;
    }
    if (!fromTimer) {
        // One wait only, counted from the first attempt.
        if (!_timer->isActive())
            _timer->start(connectTimeoutMs);
        return;
    }
    _promise.setException(RuntimeException(QStringLiteral("Failed to connect to Realm"), {}, HERE));
}

void Realm::PersistentPeerRegistrationClient::onPeerConnected(const PeerKey& peerKey)
{
    if (peerKey == _realmKey && _timer->isActive()) {
        _timer->stop();
        sendRegistrationRequest();
    }
}
