#pragma once

#include "Wemba/Networking/NetworkMonitor.h"

class QNetworkConfigurationManager;

// The network monitor of the running system, on Qt's network configuration
// manager (which reports nothing where the platform has no bearer support).
class SystemNetworkMonitor : public NetworkMonitor {
    Q_OBJECT
public:
    explicit SystemNetworkMonitor(QObject* parent = nullptr);
    ~SystemNetworkMonitor() override;

private:
    QNetworkConfigurationManager* _manager;
};
