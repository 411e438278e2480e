#pragma once

#include "Pylvan/FileLock/ProjectDatabaseRealms.h"
#include "Pylvan/Identity/IdentityDatabase.h"
#include "Pylvan/NetworkTestHook.h"
#include "Pylvan/Performance/Monitor.h"
#include "Pylvan/Mount/MountableDatabase.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/ProjectDatabase/ProjectPeerTrust.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/ClientRefresher.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Statistics/StatisticsClient.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Sync/PeerStats.h"
#include "Pylvan/Sync/ReceiveBudgetMembers.h"
#include "Pylvan/Sync/SynchronizationClient.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/HTTP/Server.h"
#include "Wemba/Networking/Latency/Table.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/ThreadOwner.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QDir>
#include <QObject>

#include <memory>
#include <set>

namespace CommandServer {
class Mounts;
}

namespace Realm {
class ClientRPCServer;
}

// The application object of a node: it builds every long-lived service from
// the settings in a fixed order, loads the projects on start, brings the
// network up once they are loaded, and takes everything down in reverse.
//
// The synchronization client runs on its own thread, "Synchronization
// client", from the constructor on; the synchronization server joins the
// network stack first among the RPC servers unless "SynchronizationServer"
// is false. The services of subsystems that do not exist yet (the web-share
// server) take their places in the constructor's order as they are built.
// The realm database loads the realms of the data
// directory's "realms" before the project database is built, and receives
// the project database right after; the realm client refresher follows the
// realm database. RPC servers of other subsystems join the network stack
// through NetworkStack::addServer, before the constructor's last step: the
// statistics service (unless switched off), the realm client service and the
// file-lock service.
class Pylvan : public QObject {
    Q_OBJECT

public:
    Pylvan(PrivateKey deviceKey, const QDir& dataDirectory, std::unique_ptr<Settings> settings, bool platformFlag,
           const QString& instanceName, QObject* parent);
    ~Pylvan() override;

    // The device's public key: the local hub's.
    PublicKey devicePublicKey() const;

    Settings& settings() { return *_settings; }
    const QDir& dataDirectory() const { return _dataDir; }
    StatisticsCollector& statistics() { return _statistics; }
    PylvanEventLog& eventLog() { return _eventLog; }
    NetworkStack& networkStack() { return _networkStack; }
    LocalHub& localHub() { return _networkStack.hub; }
    // Null unless "Peer/Latency" is set.
    RPC::Latency::Table* latencyTable() { return _latencyTable.get(); }
    INetworkAccessManager& networkAccessManager() { return *_networkAccessManager; }
    const TrustedServicePublicKeys& trustedKeys() const { return _trustedKeys; }
    IdentityDatabase& identityDatabase() { return _identityDatabase; }
    ProjectDatabase& projectDatabase() { return _projectDatabase; }
    MountableDatabase& mountableDatabase() { return _mountableDatabase; }
    const FileLock::ProjectRealms& projectRealms() const { return _projectRealms; }
    // The realms the projects and the command API use.
    Realm::Database& realmDatabase() { return _realmDatabase; }
    Realm::ClientRefresher& clientRefresher() { return _clientRefresher; }
    // Owned by the network stack.
    Realm::ClientRPCServer& realmClientService() { return *_realmClientService; }
    PeerStats& peerStats() { return _peerStats; }
    Performance::Monitor& performanceMonitor() { return _performanceMonitor; }
    // Lives on its own thread: call it through queued invocations.
    SynchronizationClient& synchronizationClient() { return *_synchronizationClient; }
    const QString& instanceName() const { return _instanceName; }
    bool isStarted() const { return _started; }
    // The command API's dispatcher with its routers; null unless the command
    // server runs.
    const CommandServer::Mounts* commandServerMounts() const { return _commandServerMounts; }

public slots:
    // Queues onStart and returns at once.
    void start();
    // Loads the projects; loaded follows their projectsLoaded.
    void onStart();
    // Configures the network once; later calls change nothing.
    void loaded(const QVector<ProjectDatabase::ProjectLoadState>& states);

public:
    // Gives the JSON object of the file to the project database as the new
    // content-store template. Throws "Could not find new content store
    // template file, aborting", "Could not open new content store template
    // file, aborting" and what the database throws.
    void setContentStoreTemplate(const QString& path);

signals:
    // Emitted once, when the node is up after its projects were loaded and
    // its network configured, with their load states.
    void started(const QVector<ProjectDatabase::ProjectLoadState>& states);
    // The network could not be configured (a port that must be had is busy,
    // a malformed name key): the exception's message. The node is not started.
    void startFailed(const QString& message);

private:
    // In construction order; destruction runs the other way.
    std::unique_ptr<Settings> _settings;
    QDir _dataDir;
    StatisticsCollector _statistics;
    PylvanEventLog _eventLog;
    NetworkStack _networkStack;
    std::unique_ptr<RPC::Latency::Table> _latencyTable;
    std::unique_ptr<TimedNetworkAccessManager> _networkAccessManager;
    TrustedServicePublicKeys _trustedKeys;
    Realm::Database _realmDatabase;
    Realm::ClientRefresher _clientRefresher;
    QString _instanceName;
    ProjectDatabase _projectDatabase;
    // The mountable tree of the projects; destroyed before their database.
    MountableDatabase _mountableDatabase;
    // What the file-lock service asks of the project database.
    FileLock::ProjectDatabaseRealms _projectRealms;
    IdentityDatabase _identityDatabase;
    // Destroyed before the network stack: it stamps the connected peers then.
    PeerStats _peerStats;
    // The performance reports the command API serves; destroyed after the
    // HTTP servers.
    Performance::Monitor _performanceMonitor;
    // Deleted on its own thread, after the network's pool has drained and
    // before the project database goes; the thread is then joined.
    ThreadOwner<SynchronizationClient> _synchronizationClient;
    // The enabled local HTTP servers; each also has this object as parent.
    std::set<qunique_ptr<HTTP::Server>> _httpServers;
    CommandServer::Mounts* _commandServerMounts = nullptr;
    // In the network stack's server set.
    Realm::ClientRPCServer* _realmClientService = nullptr;
    // Null unless the settings hold a statistics key.
    std::unique_ptr<StatisticsClient, DelayedDestructor<StatisticsClient>> _statisticsClient;
    // Null unless the process environment names test peers or routers.
    std::unique_ptr<NetworkTestHook> _testHook;
    // Tells the stream receive budget the project members; destroyed before
    // the network stack and the project database.
    std::unique_ptr<ReceiveBudgetMembers> _receiveBudgetMembers;
    // The projects' devices the hub trusts.
    std::unique_ptr<ProjectPeerTrust> _projectPeerTrust;
    bool _started = false;
};
