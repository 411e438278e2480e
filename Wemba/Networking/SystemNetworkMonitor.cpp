#include "Wemba/Networking/SystemNetworkMonitor.h"

#include <QtGlobal>

// The configuration manager is deprecated but has no replacement in Qt 5;
// this file is its only user.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QNetworkConfigurationManager>
#include <QNetworkSession>

SystemNetworkMonitor::SystemNetworkMonitor(QObject* parent)
    : NetworkMonitor(parent), _manager(new QNetworkConfigurationManager(this))
{
    connect(_manager, &QNetworkConfigurationManager::onlineStateChanged, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationAdded, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationChanged, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationRemoved, this, &NetworkMonitor::changed);

    for (const QNetworkConfiguration& configuration : _manager->allConfigurations())
        watch(configuration);
    connect(_manager, &QNetworkConfigurationManager::configurationAdded, this, &SystemNetworkMonitor::watch);
    connect(_manager, &QNetworkConfigurationManager::configurationRemoved, this, &SystemNetworkMonitor::unwatch);
}

SystemNetworkMonitor::~SystemNetworkMonitor() = default;

void SystemNetworkMonitor::watch(const QNetworkConfiguration& configuration)
{
    const QString identifier = configuration.identifier();
    if (_sessions.count(identifier))
        return;
    auto session = std::make_unique<QNetworkSession>(configuration);
    connect(session.get(), &QNetworkSession::stateChanged, this, [this](QNetworkSession::State state) {
        if (state == QNetworkSession::Connected)
            emit sessionConnected();
    });
    _sessions.emplace(identifier, std::move(session));
}

void SystemNetworkMonitor::unwatch(const QNetworkConfiguration& configuration)
{
    _sessions.erase(configuration.identifier());
}
QT_WARNING_POP
