#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Sender.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QUrl>

#include <memory>
#include <vector>

class ExchangeResponse;
class LocalHub;
class NetworkStack;

// Lets the tests that run the daemon binary tell it which devices to keep
// connected. Projects keep their peers connected only inside a realm (its
// projects lease their members' devices); a project without a realm leases
// its inviter only while an invitation answer is on its way. The hook stays
// for tests only: for projects without a realm after a restart, and for the
// network tests that run no project. It is made only when the process
// environment names peers ("PYLVAN_TEST_PEERS") or routers
// ("PYLVAN_TEST_ROUTERS"), each a comma-separated list of keys in base64url;
// a daemon started without them has no hook.
//
// Every named device is leased, so the hub keeps it connected through its
// certificate (from the peer cache, the peer exchange or LAN discovery, as
// for any device); the routers also become the wanted routers, which the
// realm code fills later.
//
// Whenever a named device connects, the hook asks it for its own
// certificate over the peer exchange and logs the outcome, so a test reads
// from the daemon's output that a session formed and carried a call:
//   Notice "Test hook: connected to <key> at <url>"
//   Notice "Test hook: <key> answered over <url>"
//   Warning "Test hook: <key> did not answer: <message>"
//   Notice "Test hook: disconnected from <key>"
// Lives on the main thread.
class NetworkTestHook : public QObject {
    Q_OBJECT
public:
    // Null when the environment names neither peers nor routers. Throws
    // ConfigurationException "Invalid test peer <entry>" for an entry that is
    // not a key.
    static std::unique_ptr<NetworkTestHook> fromEnvironment(NetworkStack& stack, QObject* parent = nullptr);
    static Set<PeerKey> parseKeys(const QString& text);

    // Whether this daemon leaves every GetValue request unanswered while
    // keeping the connection ("PYLVAN_TEST_UNANSWERED_GETVALUE" set to 1 in
    // the environment, read once): for the tests of a peer that does not
    // answer. And such an answer that never comes: its promise is kept for
    // the life of the process.
    static bool leavesValuesUnanswered();
    static QFuture<QByteArray> unansweredValue();

    NetworkTestHook(NetworkStack& stack, const Set<PeerKey>& peers, const Set<PeerKey>& routers,
                    QObject* parent = nullptr);
    ~NetworkTestHook() override;

private:
    void onConnected(const PeerKey& peer, const QUrl& address);
    void onDisconnected(const PeerKey& peer);
    void onAnswer(const PeerKey& peer, const ExchangeResponse& response);

    LocalHub& _hub;
    Set<PeerKey> _named;
    std::vector<Packet::Lease> _leases;
    RPC::Sender<NetworkTestHook> _sender;
};
