/*
 * Kernel messages and calls to addressEvent only restart a settle timer; its timeout, like a poll
 * tick, leads to compare, which reads the addresses, diffs them with the stored set and reports a
 * difference. Configuration signals take a separate path: they are relayed as changed, and a set
 * of active identifiers turns them into sessionConnected once per activation. Both constructors
 * connect the signals and store a first reading before they start polling or listening to the
 * kernel.
 */
#include "Wemba/Networking/SystemNetworkMonitor.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/AddressLosses.h"

#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

// The configuration manager is deprecated but has no replacement in Qt 5;
// this file is its only user.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
#include <QNetworkConfigurationManager>

SystemNetworkMonitor::SystemNetworkMonitor(QObject* parent)
    : NetworkMonitor(parent), _manager(new QNetworkConfigurationManager(this)),
      _source([] { return QNetworkInterface::allAddresses(); }), _settle(this), _poll(this)
{
    watchConfigurations();
    // The baseline: addresses present at the start are not reported as a change.
    _addresses = current();
    openNetlink();
    if (!watchesKernel())
        _poll.start(pollMs);
}

SystemNetworkMonitor::SystemNetworkMonitor(AddressSource source, int intervalMs, QObject* parent)
    : NetworkMonitor(parent), _manager(new QNetworkConfigurationManager(this)), _source(std::move(source)),
      _settle(this), _poll(this)
{
    watchConfigurations();
    _addresses = current();
    _poll.start(intervalMs);
}

SystemNetworkMonitor::~SystemNetworkMonitor()
{
    // The notifier goes while its descriptor is still open; otherwise it would watch a closed
    // number, which the system may hand out again.
    delete _notifier;
    if (_netlink >= 0)
        ::close(_netlink);
}

void SystemNetworkMonitor::watchConfigurations()
{
    connect(_manager, &QNetworkConfigurationManager::onlineStateChanged, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationAdded, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationChanged, this, &NetworkMonitor::changed);
    connect(_manager, &QNetworkConfigurationManager::configurationRemoved, this, &NetworkMonitor::changed);

    // Connected after the relays above, so that for one configuration signal changed goes out
    // before sessionConnected.
    connect(_manager, &QNetworkConfigurationManager::configurationAdded, this, &SystemNetworkMonitor::update);
    connect(_manager, &QNetworkConfigurationManager::configurationChanged, this, &SystemNetworkMonitor::update);
    connect(_manager, &QNetworkConfigurationManager::configurationRemoved, this, &SystemNetworkMonitor::forget);

    _settle.setSingleShot(true);
    connect(&_settle, &QTimer::timeout, this, &SystemNetworkMonitor::compare);
    connect(&_poll, &QTimer::timeout, this, &SystemNetworkMonitor::compare);
}

void SystemNetworkMonitor::openNetlink()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        LOG_NOTICE("No netlink socket ({errno}): reading the addresses every {pollMs} ms", errno, pollMs);
        return;
    }
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        LOG_NOTICE("Netlink socket not bound ({errno}): reading the addresses every {pollMs} ms", errno, pollMs);
        ::close(fd);
        return;
    }
    // Set only once the bind has succeeded: after either failure above it stays -1,
    // watchesKernel() is false and the constructor starts polling.
    _netlink = fd;
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &SystemNetworkMonitor::readNetlink);
}

// What a message says does not matter: every one is an event, and a
// receive buffer that overflowed (ENOBUFS) is one too.
void SystemNetworkMonitor::readNetlink()
{
    char buffer[8192];
    bool event = false;
    // Drains the socket, so that a burst gives one event: with three messages queued, the fourth
    // recv fails with EAGAIN, which ends the loop.
    for (;;) {
        const ssize_t read = ::recv(_netlink, buffer, sizeof buffer, MSG_DONTWAIT);
        if (read > 0 || (read < 0 && errno == ENOBUFS)) {
            event = true;
            continue;
        }
        if (read < 0 && errno == EINTR)
            continue;
        break;
    }
    if (event)
        addressEvent();
}

// Starting a running timer again pushes its end back: events at 0, 100 and 200 ms lead to one
// comparison, at 500 ms.
void SystemNetworkMonitor::addressEvent() { _settle.start(settleMs); }

Set<QHostAddress> SystemNetworkMonitor::current() const
{
    Set<QHostAddress> addresses;
    // TCP::Socket passes its local address through the same plain() before looking it up among the
    // lost ones, so both must keep using it to match.
    for (const QHostAddress& address : _source())
        addresses.insert(AddressLosses::plain(address));
    return addresses;
}

void SystemNetworkMonitor::compare()
{
    Set<QHostAddress> now = current();
    if (now == _addresses)
        return;
    // Holds losses only: with {A, B} before and {B, C} now it is {A}. After a mere addition it is
    // empty, and the change is still reported.
    Set<QHostAddress> gone = _addresses;
    gone.subtract(now);
    // Stored before the signal, so that a slot calling addresses() sees the new set.
    _addresses = std::move(now);
    LOG_VERBOSE("The machine's addresses changed: {_addresses.size()} now, {gone.size()} gone", _addresses.size(),
                gone.size());
    emit addressesChanged(gone);
    AddressLosses::instance().report(gone);
}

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
    // An active configuration may signal further changes; only its turn from inactive to active
    // counts as a session.
    if (_active.contains(identifier))
        return;
    _active.insert(identifier);
    emit sessionConnected();
}

void SystemNetworkMonitor::forget(const QNetworkConfiguration& configuration)
{
    // Forgotten, so that the same identifier coming back active is announced again.
    _active.remove(configuration.identifier());
}
QT_WARNING_POP
