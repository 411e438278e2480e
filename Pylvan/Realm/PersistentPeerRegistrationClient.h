#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Util/Promise.h"

#include <QFuture>
#include <QJsonObject>
#include <QObject>

#include <optional>

namespace RPC {
class Hub;
}

namespace Realm {

class Timer;

// Registers this device at a realm known by its key as one of the realm's
// persistent storage peers: it leases the realm, waits at most 15 s for the
// connection and calls "RealmService::RegisterPersistentPeer" with {}.
//
//   auto* client = new PersistentPeerRegistrationClient(hub, realmKey, owner);
//   QFuture<PersistentPeerRegistrationClient::Response> done = client->future();
//
// The client starts at construction and lives on the thread that made it
// (the main thread). Its future finishes exactly once; destroying the client
// first fails it with "The promise was destroyed before it finished." and
// drops a late answer, which may arrive on any thread.
class PersistentPeerRegistrationClient : public QObject {
    Q_OBJECT
public:
    // What the realm answered to the registration.
    struct Response {
        Response(const PeerKey& realmKey, QJsonObject&& json) : realmKey(realmKey), json(std::move(json)) {}

        PeerKey realmKey;
        QJsonObject json;
    };

    // The longest wait for a connection to the realm.
    static constexpr qint64 connectTimeoutMs = 15000;

    // The clock makes the wait for the realm's connection.
    PersistentPeerRegistrationClient(RPC::Hub& hub, const PeerKey& realmKey, QObject* parent = nullptr,
                                     Clock& clock = Clock::system());
    ~PersistentPeerRegistrationClient() override;

    QFuture<Response> future() const { return _promise.future(); }

public slots:
    // Sends the registration when the realm is connected; otherwise waits
    // for the connection (at most 15 s after the first attempt).
    void sendRegistrationRequest();
    void onPeerConnected(const PeerKey& peerKey);

private:
    void attempt(bool fromTimer);

    PeerKey _realmKey;
    RPC::Hub& _hub;
    std::optional<Packet::Lease> _lease;
    RPC::Sender<PersistentPeerRegistrationClient> _sender;
    Promise<Response> _promise;
    Timer* _timer;
    bool _sent = false;
};

} // namespace Realm
