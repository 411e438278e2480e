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
}

SystemNetworkMonitor::~SystemNetworkMonitor() = default;
QT_WARNING_POP
