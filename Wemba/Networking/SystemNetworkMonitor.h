#pragma once

#include "Wemba/Networking/NetworkMonitor.h"

#include <QString>

#include <map>
#include <memory>

class QNetworkConfiguration;
class QNetworkConfigurationManager;
class QNetworkSession;

// The network monitor of the running system, on Qt's network configuration
// manager (which reports nothing where the platform has no bearer support).
class SystemNetworkMonitor : public NetworkMonitor {
    Q_OBJECT
public:
    explicit SystemNetworkMonitor(QObject* parent = nullptr);
    ~SystemNetworkMonitor() override;

private:
    // Watches the configuration through a session of its own; the first
    // session per identifier stays.
    void watch(const QNetworkConfiguration& configuration);
    void unwatch(const QNetworkConfiguration& configuration);

    QNetworkConfigurationManager* _manager;
    std::map<QString, std::unique_ptr<QNetworkSession>> _sessions;
};
