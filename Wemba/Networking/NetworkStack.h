#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/CertificateUpdater.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Server.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QDir>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <set>
#include <utility>

class Settings;

// The owner of the device's networking: the RPC thread pool and the protocol
// map the servers register on, the local hub with its certificate database,
// the persistent peer keys and wanted routers the realm code fills (the hub
// trusts them, with the name server keys), and the upkeep of the own
// certificate. Built without any transport; loadConfig
// brings the transports, the relay role and the discovery services up from
// the settings, once. Lives on the main thread.
//
// Destruction first waits for the request handlers on the pool, then takes
// the updater and the hub (with every listener and connector) down before
// the map and the pool; the servers go last, deleted later.
class NetworkStack : public QObject {
    Q_OBJECT
public:
    using ServerPointer = std::unique_ptr<RPC::Server, DelayedDestructor<RPC::Server>>;
    // Ordered by the servers' addresses.
    using ServerSet = std::set<ServerPointer>;

    // The time-out of the network access manager of the HTTP tunnel connectors.
    static constexpr std::chrono::seconds networkAccessTimeout{120};

    // Throws ConfigurationException "Invalid private key" for a key the hub
    // cannot use.
    NetworkStack(PrivateKey privateKey, QObject* parent = nullptr);
    ~NetworkStack() override;

    // Adds the name key, the transports, the relay role and the discovery
    // services the settings switch on, then rebuilds the own certificate.
    // The caller calls it once. Throws ConfigurationException for a port
    // that must be had and cannot, and the key parsers' exceptions for a bad
    // name key; what was made before stays registered.
    void loadConfig(Settings& settings, const QDir& dataDirectory);

    // Drops the pool's queued requests and waits for the running ones.
    void wait();

    RPC::Protocol::Map& protocols() { return _protocols; }
    PersistentPeerKeys& persistentPeerKeys() { return _persistentPeerKeys; }
    Relay::WantedRouters& wantedRouters() { return _wantedRouters; }
    QThreadPool& threadPool() { return _threadPool; }
    INetworkAccessManager& networkAccessManager() { return _networkAccessManager; }
    const ServerSet& servers() const { return _servers; }

    void updateOwnCertificate();

    // The hostname with every "{peer_key}", then every "{public_key}",
    // replaced by the own peer key in base64url.
    QString replaceHostnamePlaceholders(const QString& hostname) const;

    // Makes a T from the arguments and the stack as parent, registers its
    // procedures on the protocol map and keeps it. A T that cannot be made
    // is not kept; one whose registration throws is deleted later.
    template <typename T, typename... Args>
    T& addServer(Args&&... args)
    {
        auto server = std::make_unique<T>(std::forward<Args>(args)..., this);
        T& result = *server;
        ServerPointer held(server.release());
        result.expose(protocols());
        _servers.insert(std::move(held));
        return result;
    }

private:
    // In construction order; destruction runs the other way.
    ServerSet _servers;
    QThreadPool _threadPool;
    RPC::Protocol::Map _protocols;
    TimedNetworkAccessManager _networkAccessManager;
    PersistentPeerKeys _persistentPeerKeys;
    Relay::WantedRouters _wantedRouters;

public:
    // The process's one RPC hub.
    LocalHub hub;

private:
    CertificateUpdater _certificateUpdater;
};
