#pragma once

#include <QObject>

// Tells when the device's network configuration changes. The base class only
// declares the signal, so that tests can emit it; SystemNetworkMonitor
// follows the system's network configurations.
class NetworkMonitor : public QObject {
    Q_OBJECT
public:
    explicit NetworkMonitor(QObject* parent = nullptr);
    ~NetworkMonitor() override;

signals:
    // The device went on- or offline, or a network configuration was added,
    // changed or removed.
    void changed();
    // A network session of one of the device's configurations came up.
    void sessionConnected();
};
