#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Pylvan/Realm/ConnectionReport.h"
#include "Pylvan/Realm/PersistentPeerKeySets.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Logging/EventLog/Severity.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Sender.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

class PersistentPeerKeys;
class PylvanEventLog;

namespace Relay {
class WantedRouters;
}

namespace RPC {
class Hub;
}

namespace Realm {

class Database;
class Realm;

// Keeps every realm's current user and client configuration up to date: at
// most once an hour per realm, and only while the realm is connected, it
// asks the realm server "RealmService::GetUser" (an empty request) and
// stores the "user" and "config" of the answer in the realm. It holds a
// lease on every realm, so that the hub keeps connecting to each, and turns
// the persistent peers a configuration names into wanted relay routers and
// persistent peer keys (a peer no realm names any more leaves both).
//
//   Realm::ClientRefresher refresher(hub, realmDatabase, networkStack.wantedRouters(),
//                                    networkStack.persistentPeerKeys(), eventLog, parent);
//
// Lives on the main thread with the hub and the realms; connection events
// arrive queued and answers on the hub's thread. Skips, failures and their
// reasons go to the event log. Nothing retries a skipped or failed refresh:
// the realm's next connection does. A realm that cannot be reached, and its
// return, go to the log (see ConnectionReport).
class ClientRefresher : public QObject {
    Q_OBJECT
public:
    // Takes a lease on every realm of the database and tries to refresh it.
    ClientRefresher(RPC::Hub& hub, Database& realmDatabase, Relay::WantedRouters& wantedRouters,
                    PersistentPeerKeys& persistentPeerKeys, PylvanEventLog& eventLog, QObject* parent = nullptr,
                    Clock& clock = Clock::system());
    ~ClientRefresher() override;

    // One refresh attempt: skipped (with an event) when the realm's user is
    // removed, when the realm was updated less than an hour ago (but not in
    // the same second) or when it is not connected.
    void updateRealm(Realm& realm);

public slots:
    void onRealmAdded(const PeerKey& realmKey);
    void onPeerConnected(const PeerKey& peerKey);
    void onPeerDisconnected(const PeerKey& peerKey);

signals:
    void realmUpdated(const PeerKey& realmKey);

private:
    void applyAnswer(Realm& realm, const QJsonObject& answer);
    void refreshFailed(const PeerKey& realmKey, const Exception& e);
    void addSkip(EventLog::Severity severity, const QString& message);

    RPC::Sender<ClientRefresher> _sender;
    RPC::Hub& _hub;
    Database& _realmDatabase;
    PersistentPeerKeySets _keySets;
    PylvanEventLog& _eventLog;
    Clock& _clock;
    QList<Packet::Lease> _leases;
    ConnectionReport _report;
};

} // namespace Realm
