#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QFuture>
#include <QJsonObject>
#include <QObject>

namespace RPC {
class Hub;
}

namespace Realm {

class Timer;

// One fetch of a realm's address book: "RealmService::GetAddressBookV2" with
// {"version": 2}, sent as soon as the realm is connected. The client takes a
// lease on the realm for its lifetime and waits at most
// Constants::connectionWaitMs for the connection; then future() fails with
// "Failed to connect to Realm". Otherwise future() yields the realm's answer
// object as received, or fails with the call's error (an error answer, an
// answer that is not a JSON object, one over Constants::maxAddressBookBytes,
// a dropped call). The answer is not otherwise looked at. There is no
// retry: one client serves one fetch, and its owner deletes it once the
// future has finished; deleting it earlier fails the future with "The
// promise was destroyed before it finished.".
//
// Lives on its owner's thread (the realm's), where the hub's connected
// signal and its timer reach it. The answer handlers touch only the promise
// and the log.
class AddressBookClient : public QObject {
    Q_OBJECT
public:
    AddressBookClient(RPC::Hub& hub, const PeerKey& realmKey, QObject* parent = nullptr,
                      Clock& clock = Clock::system());
    ~AddressBookClient() override;

    QFuture<QJsonObject> future() const { return _promise.future(); }

public slots:
    // Sends the request when the realm is connected, else waits for it.
    void sendRequest();
    void onPeerConnected(const PeerKey& peerKey);

private:
    enum class Step { Waiting, Sent, Finished };

    void send(bool timedOut);
    void onAnswer(const QByteArray& answer);
    void onFailure(const Exception& e);

    RPC::Sender<AddressBookClient> _sender;
    RPC::Hub& _hub;
    PeerKey _realmKey;
    Promise<QJsonObject> _promise;
    Timer* _timer;
    Packet::Lease _lease;
    Step _step = Step::Waiting;
};

} // namespace Realm
