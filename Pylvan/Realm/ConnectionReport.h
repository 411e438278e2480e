#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Wemba/Cryptography/PeerKey.h"

#include <QHash>
#include <QObject>
#include <QUrl>

namespace Packet {
class Hub;
}

namespace Realm {

class Database;
class Timer;

// Tells the operator, in the log, when a realm cannot be reached and when it
// can again: one Warning when the connection to a realm is lost, or when no
// connection to it came up within unreachableMs of watching it; one Notice
// when it comes back after that Warning. The hub's retries in between log
// nothing here, so an outage of any length gives one Warning and one Notice.
// A realm that connects within unreachableMs of being watched logs nothing.
//
//   report.watch(realm.peerKey());                 // at start-up, on realmAdded
//   report.connected(key, address); report.disconnected(key);  // hub events
//
// Lives on the main thread with the realm database and the hub.
class ConnectionReport : public QObject {
    Q_OBJECT
public:
    // As long as a registration waits for its realm (and a bit longer than a
    // connection attempt may take).
    static constexpr qint64 unreachableMs = 15000;
    // The longest delay the hub waits between two attempts at one address.
    static constexpr qint64 longestRetrySeconds = 300;

    ConnectionReport(Packet::Hub& hub, Database& realmDatabase, Clock& clock, QObject* parent = nullptr);
    ~ConnectionReport() override;

    // Starts watching the realm (again): connected already, or warned about
    // unless it connects within unreachableMs.
    void watch(const PeerKey& realmKey);
    // The hub's events; keys of realms not watched are ignored.
    void connected(const PeerKey& peerKey, const QUrl& address);
    void disconnected(const PeerKey& peerKey);

private:
    enum class State { Waiting, Connected, Warned };
    struct Entry {
        State state = State::Waiting;
        Timer* timer = nullptr;
    };

    void unreachable(const PeerKey& realmKey);
    // The realm's name; empty for one not loaded.
    QString nameOf(const PeerKey& realmKey) const;

    Packet::Hub& _hub;
    Database& _realmDatabase;
    Clock& _clock;
    QHash<PeerKey, Entry> _realms;
};

} // namespace Realm
