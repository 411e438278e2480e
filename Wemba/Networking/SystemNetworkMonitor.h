#pragma once

#include "Wemba/Networking/NetworkMonitor.h"

#include <QSet>
#include <QString>

class QNetworkConfiguration;
class QNetworkConfigurationManager;

// The network monitor of the running system, on Qt's network configuration
// manager (which reports nothing where the platform has no bearer support).
class SystemNetworkMonitor : public NetworkMonitor {
    Q_OBJECT
public:
    explicit SystemNetworkMonitor(QObject* parent = nullptr);
    ~SystemNetworkMonitor() override;

private:
    // A configuration that turns active is a network session coming up.
    void update(const QNetworkConfiguration& configuration);
    void forget(const QNetworkConfiguration& configuration);

    QNetworkConfigurationManager* _manager;
    // The identifiers of the configurations seen active.
    QSet<QString> _active;
};
