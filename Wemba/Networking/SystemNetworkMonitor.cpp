#include "Wemba/Networking/SystemNetworkMonitor.h"

#include <QtGlobal>

// The configuration manager is deprecated but has no replacement in Qt 5;
// this file is its only user.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QNetworkConfigurationManager>

SystemNetworkMonitor::SystemNetworkMonitor(QObject* parent)
    : NetworkMonitor(parent), _manager(new QNetworkConfigurationManager(this))
{
    connect(_manager, &QNetworkConfigurationManager::onlineStateChanged, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationAdded, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationChanged, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationRemoved, this, &NetworkMonitor::changed);

    connect(_manager, &QNetworkConfigurationManager::configurationAdded, this, &SystemNetworkMonitor::update);
    connect(_manager, &QNetworkConfigurationManager::configurationChanged, this, &SystemNetworkMonitor::update);
    connect(_manager, &QNetworkConfigurationManager::configurationRemoved, this, &SystemNetworkMonitor::forget);
}

SystemNetworkMonitor::~SystemNetworkMonitor() = default;

// Asking the manager for its configurations or opening sessions on them
// starts the bearer back-ends' own threads; the change signals say enough.
void SystemNetworkMonitor::update(const QNetworkConfiguration& configuration)
{
    const QString identifier = configuration.identifier();
    const bool active = configuration.state().testFlag(QNetworkConfiguration::Active);
    if (!active) {
        _active.remove(identifier);
        return;
    }
    if (_active.contains(identifier))
        return;
    _active.insert(identifier);
    emit sessionConnected();
}

void SystemNetworkMonitor::forget(const QNetworkConfiguration& configuration)
{
    _active.remove(configuration.identifier());
}
QT_WARNING_POP
