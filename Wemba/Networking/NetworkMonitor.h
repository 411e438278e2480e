#pragma once

#include "Wemba/Model/Set.h"

#include <QHostAddress>
#include <QObject>

// Tells when the device's network configuration changes. The base class only
// declares the signals, so that tests can emit them; SystemNetworkMonitor
// follows the system's network configurations and the machine's addresses.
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
    // The machine's addresses differ from those last seen: gone holds the
    // ones no longer there (in AddressLosses::plain form), empty when
    // addresses were only added.
    void addressesChanged(const Set<QHostAddress>& gone);
};
