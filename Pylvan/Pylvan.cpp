#include "Pylvan.h"

#include "Pylvan/About.h"
#include "Pylvan/CommandServer/Mounts.h"
#include "Pylvan/FileLock/ClientRPCServer.h"
#include "Pylvan/Realm/ClientRPCServer.h"
#include "Pylvan/Statistics/StatisticsServer.h"
#include "Pylvan/Sync/SynchronizationServer.h"
#include "Pylvan/WebShare/QuickShareServer.h"
#include "Pylvan/WebShare/WebShareHandler.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QFile>
#include <QJsonDocument>

#include <QMetaObject>

#include <chrono>

namespace {

// The time-out of the application's own network access manager.
constexpr std::chrono::seconds networkAccessTimeout{180};

// A plain HTTP server, listening at once; throws "Couldn't listen to port <port>".
qunique_ptr<HTTP::Server> createHttpServer(std::unique_ptr<HTTP::Handler> handler,
                                           QHostAddress::SpecialAddress address, const int& port, QObject* parent)
{
    return qunique_ptr<HTTP::Server>(
        new HTTP::Server(std::move(handler), QHostAddress(address), static_cast<quint16>(port), nullptr, parent));
}

} // namespace

Pylvan::Pylvan(PrivateKey deviceKey, const QDir& dataDirectory, std::unique_ptr<Settings> settings,
               bool platformFlag, const QString& instanceName, QObject* parent)
    : QObject(parent),
      _settings(std::move(settings)),
      _dataDir(dataDirectory),
      _statistics(*_settings, platformFlag),
      _eventLog(this),
      _networkStack(std::move(deviceKey), this),
      _latencyTable(_settings->value(QStringLiteral("Peer/Latency"), false).toBool()
                        ? std::make_unique<RPC::Latency::Table>(_networkStack.hub, this)
                        : nullptr),
      _networkAccessManager(std::make_unique<TimedNetworkAccessManager>(this, networkAccessTimeout)),
      _trustedKeys(TrustedServicePublicKeys::fromSettings(*_settings)),
      _realmDatabase(QDir(_dataDir.filePath(QStringLiteral("realms"))), _networkStack.hub,
                     _networkStack.hub.certificates(), *_networkAccessManager, _networkStack.wantedRouters(),
                     _networkStack.persistentPeerKeys(), Realm::Database::apiUrl(*_settings), std::nullopt, std::nullopt, this),
      _clientRefresher(_networkStack.hub, _realmDatabase, _networkStack.wantedRouters(),
                       _networkStack.persistentPeerKeys(), _eventLog, this),
      _instanceName(instanceName),
      _projectDatabase(_networkStack.hub, _eventLog, _dataDir, *_settings, _statistics, _realmDatabase, this),
      _mountableDatabase(instanceName, _projectDatabase, _realmDatabase, *_settings, _eventLog, this),
      _projectRealms(_projectDatabase),
      _identityDatabase(QDir(_dataDir.filePath(QStringLiteral("identities"))), _networkStack.hub.privateKey(),
                        *_settings, _trustedKeys, &_statistics, this),
      _peerStats(_dataDir, _networkStack.hub, this),
      _synchronizationClient(qunique_ptr<SynchronizationClient>(new SynchronizationClient(
                                 _projectDatabase, _networkStack.hub, *_settings, _eventLog)),
                             QStringLiteral("Synchronization client"), this)
{
    // Before anything can deliver an invitation: a registration's
    // invitations reach the projects from here on.
    _realmDatabase.setProjectDatabase(_projectDatabase);
    // Members' frames get room in the receive budget that strangers cannot take.
    _receiveBudgetMembers = std::make_unique<ReceiveBudgetMembers>(
        _projectDatabase, _networkStack.persistentPeerKeys(), _networkStack.wantedRouters());
    // The projects' members and invitations are the hub's reasons to keep
    // devices connected and to pass their certificates on, besides the
    // realms' peers and routers: a certificate alone is none.
    _projectPeerTrust = std::make_unique<ProjectPeerTrust>(_projectDatabase, _networkStack.hub.trustedPeers());

    // The local HTTP servers, each only when enabled; each listens from here on.
    // The web-share site answers on the loopback address only.
    if (_settings->value(QStringLiteral("WebShare/Enabled"), false).toBool()) {
        const int port = _settings->value(QStringLiteral("WebShare/Port"), 8888).toInt();
        _httpServers.insert(createHttpServer(std::make_unique<WebShareHandler>(_networkStack.hub),
                                             QHostAddress::LocalHost, port, this));
    }
    if (_settings->value(QStringLiteral("CommandServer/Enabled"), false).toBool()) {
        CommandServer::Mounts* mounts = nullptr;
        std::unique_ptr<HTTP::Handler> handler = CommandServer::Mounts::createHandler(*this, mounts);
        const int port = _settings->value(QStringLiteral("CommandServer/Port"), 4444).toInt();
        _httpServers.insert(createHttpServer(std::move(handler), QHostAddress::Any, port, this));
        _commandServerMounts = mounts;
    }
    // The metrics server: its password is checked before its port is read.
    if (_settings->value(QStringLiteral("PrometheusServer/Enabled"), false).toBool()) {
        std::unique_ptr<HTTP::Handler> handler = CommandServer::Mounts::createPrometheusHandler(*this);
        const int port = _settings->value(QStringLiteral("PrometheusServer/Port"), 5555).toInt();
        _httpServers.insert(createHttpServer(std::move(handler), QHostAddress::Any, port, this));
    }

    // The statistics client, when the settings hold its key; a malformed or
    // untrusted key ends the start-up.
    if (const std::optional<PrivateKey> statisticsKey = StatisticsClient::keyFromSettings(*_settings, _trustedKeys))
        _statisticsClient.reset(new StatisticsClient(_networkStack.hub, *statisticsKey));

    _statistics.setStringStatistic("general.revision.pylvan", About::pylvanGitHash());
    _statistics.setStringStatistic("general.revision.wemba", About::wembaGitHash());

    LocalHub& hub = _networkStack.hub;
    _statistics.addStatistic(QStringLiteral("networking.peers.count"),
                             std::make_unique<StatisticsCollector::DynamicStatistic>(
                                 QStringLiteral("networking.peers.count"),
                                 [&hub] { return qint64(hub.certificates().size()); }));
    _statistics.addStatistic(QStringLiteral("networking.peers.connected.count"),
                             std::make_unique<StatisticsCollector::DynamicStatistic>(
                                 QStringLiteral("networking.peers.connected.count"),
                                 [&hub] { return qint64(hub.connectedPeers(false).size()); }));

    // The RPC servers of the daemon's subsystems join the stack here, through
    // NetworkStack::addServer, before the own certificate is made.
    if (_settings->value(QStringLiteral("SynchronizationServer"), true).toBool())
        _networkStack.addServer<SynchronizationServer>(hub.privateKey(), _projectDatabase, _eventLog, _statistics,
                                                       *_synchronizationClient);
    if (StatisticsServer::collectionEnabled(*_settings))
        _networkStack.addServer<StatisticsServer>(hub.peerKey(), _statistics, _trustedKeys);
    // Quick shares: a lease keeps the built-in service peer connected while
    // the server lives.
    if (_settings->value(QStringLiteral("WebShare/QuickShareService"), true).toBool())
        _networkStack.addServer<QuickShareServer>(
            hub.peerKey(), _projectDatabase,
            hub.lease(QuickShareServer::servicePeerKey()));
    _realmClientService = &_networkStack.addServer<Realm::ClientRPCServer>(
        _realmDatabase, _networkStack.wantedRouters(), _networkStack.persistentPeerKeys(), _eventLog);
    _networkStack.addServer<FileLock::ClientRPCServer>(_projectRealms);

    // No listener exists yet: this certificate has no address; the one with
    // the listeners' addresses follows loadConfig.
    _networkStack.updateOwnCertificate();
}

Pylvan::~Pylvan()
{
    // A realm's push waiting for the main thread gives up, instead of
    // waiting for the wait below to end.
    if (_realmClientService)
        _realmClientService->stop();
    // No request handler may run while the services it uses go.
    _networkStack.wait();
    _commandServerMounts = nullptr;
    _httpServers.clear();
}

PublicKey Pylvan::devicePublicKey() const
{
    return _networkStack.hub.peerKey();
}

void Pylvan::start()
{
    QMetaObject::invokeMethod(this, "onStart", Qt::QueuedConnection);
}

void Pylvan::onStart()
{
    if (_started) {
        LOG_BUG("Already started.");
        return;
    }
    // Queued: when every store has loaded during the scan, projectsLoaded
    // comes from inside load, and the network then comes up once the load
    // (its report and the cache warm-up) has returned.
    connect(&_projectDatabase, &ProjectDatabase::projectsLoaded, this, &Pylvan::loaded,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    _projectDatabase.load();
}

void Pylvan::loaded(const QVector<ProjectDatabase::ProjectLoadState>& states)
{
    if (_started)
        return;
    // Qt carries no exception through its event loop, and projectsLoaded may
    // come from a store's completion there: a network that cannot come up is
    // reported instead.
    try {
        _networkStack.loadConfig(*_settings, _dataDir);
    } catch (const Exception& e) {
        emit startFailed(e.message());
        return;
    }
    _testHook = NetworkTestHook::fromEnvironment(_networkStack);
    _started = true;
    emit started(states);
}

void Pylvan::setContentStoreTemplate(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        throw RuntimeException("Could not find new content store template file, aborting", {}, HERE);
    if (!file.open(QIODevice::ReadOnly))
        throw RuntimeException("Could not open new content store template file, aborting", {}, HERE);
    _projectDatabase.setContentStoreTemplate(QJsonDocument::fromJson(file.readAll()).object());
}

