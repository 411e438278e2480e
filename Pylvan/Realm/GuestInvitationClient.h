#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Util/Promise.h"

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <optional>

class UnencryptedInvitation;

namespace RPC {
class Hub;
}

namespace Realm {

class Timer;

// Carries guest invitations of a realm's projects to the realm:
// "RealmService::InviteGuestUser" with {"name", "email", "company",
// "description", "invitation"} (the invitation's link text), or for a
// re-invitation {"reinvite": true, "email", "invitation"}. The returned
// future finishes when the realm has answered, or fails with the call's
// error ("Not connected" when the realm still is not connected when the
// request goes out); a request is sent once and never repeated.
//
// A request made while the realm is connected leaves at once. Otherwise it
// waits in the queue until the realm connects or until
// Constants::connectionWaitMs have passed since the latest queued request,
// whichever comes first; then every queued request leaves, in call order.
// The client takes a lease on the realm for its lifetime, so that the hub
// keeps connecting to it.
//
// Lives on its realm's thread (the main thread): its timer, its slots and
// the answers run there. inviteGuestUser, reInviteGuestUser and
// sendInvitation may be called from any thread and never wait: the request
// is queued under the client's lock and the sending or the timer is started
// by a queued call on the client's thread. Destroying the client fails the
// futures of queued requests with "The promise was destroyed before it
// finished.".
class GuestInvitationClient : public QObject {
    Q_OBJECT
public:
    // One queued request with the promise of its caller's future.
    class Message {
    public:
        Message(const QJsonObject& request, const PeerKey& realmKey, RPC::Sender<GuestInvitationClient>* sender,
                const Promise<void>& promise);

        // Sends the request once; the answer finishes the promise, a failure
        // fails it, while the client lives.
        void send() const;

        QJsonObject request;
        PeerKey realmKey;
        RPC::Sender<GuestInvitationClient>* sender;
        Promise<void> promise;
    };

    GuestInvitationClient(RPC::Hub& hub, const PeerKey& realmKey, QObject* parent = nullptr,
                          Clock& clock = Clock::system());
    ~GuestInvitationClient() override;

    QFuture<void> inviteGuestUser(const QString& name, const QString& email, const QString& company,
                                  const QString& description, const UnencryptedInvitation& invitation);
    QFuture<void> reInviteGuestUser(const QString& email, const UnencryptedInvitation& invitation);
    // Queues the request (see above) and returns its future.
    QFuture<void> sendInvitation(const QJsonObject& request);

    // The requests waiting; any thread.
    int queued() const;

public slots:
    // Sends every queued request, in order. On the client's thread; called
    // elsewhere, it is handed there.
    void sendRequests();
    void onPeerConnected(const PeerKey& peerKey);
    // (Re)starts the wait, on the client's thread; called elsewhere, it is
    // handed there.
    void retry();

private:
    PeerKey _realmKey;
    RPC::Sender<GuestInvitationClient> _sender;
    RPC::Hub& _hub;
    std::optional<Packet::Lease> _lease;
    Timer* _timer;
    mutable QMutex _mutex;
    QList<Message> _queue;
};

} // namespace Realm
