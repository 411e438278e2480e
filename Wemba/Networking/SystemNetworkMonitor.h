#pragma once

#include "Wemba/Networking/NetworkMonitor.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

class QNetworkConfiguration;
class QNetworkConfigurationManager;
class QSocketNotifier;

// The network monitor of the running system, on Qt's network configuration
// manager (which reports nothing where the platform has no bearer support)
// and on the machine's addresses: a netlink route socket tells of every
// address added or removed and of every link going up or down, and
// settleMs after the last of a burst of such events the addresses are read
// again and compared with those seen before. A change is reported with
// addressesChanged, and its lost addresses to AddressLosses as well, after
// it. Where no netlink socket can be had the addresses are read every
// pollMs instead.
class SystemNetworkMonitor : public NetworkMonitor {
    Q_OBJECT
public:
    // The machine's addresses, in any form; tests inject their own.
    using AddressSource = std::function<QList<QHostAddress>()>;

    static constexpr int settleMs = 300;
    static constexpr int pollMs = 2000;

    explicit SystemNetworkMonitor(QObject* parent = nullptr);
    // Reads the addresses from the source every intervalMs milliseconds
    // (and settleMs after addressEvent), without a netlink socket.
    SystemNetworkMonitor(AddressSource source, int intervalMs, QObject* parent = nullptr);
    ~SystemNetworkMonitor() override;

    // True while the kernel tells of address changes.
    bool watchesKernel() const { return _netlink >= 0; }
    // The addresses seen last.
    const Set<QHostAddress>& addresses() const { return _addresses; }

public slots:
    // Addresses may have changed: they are read again settleMs after the
    // last call.
    void addressEvent();

private:
    void watchConfigurations();
    void openNetlink();
    void readNetlink();
    // Reads the addresses and reports a change.
    void compare();
    Set<QHostAddress> current() const;
    // A configuration that turns active is a network session coming up.
    void update(const QNetworkConfiguration& configuration);
    void forget(const QNetworkConfiguration& configuration);

    QNetworkConfigurationManager* _manager;
    // The identifiers of the configurations seen active.
    QSet<QString> _active;
    AddressSource _source;
    Set<QHostAddress> _addresses;
    int _netlink = -1;
    // The notifier and the timers are children, so that the monitor moves
    // to another thread whole.
    QSocketNotifier* _notifier = nullptr;
    QTimer _settle;
    QTimer _poll;
};
