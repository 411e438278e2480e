#pragma once

#include "Wemba/Networking/RateLimiter.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <functional>

class CertificateDatabase;

namespace Packet {
class Hub;
}
namespace RPC::Protocol {
class Map;
}

// Keeps the device's own certificate current in the certificate database:
// when the hub's addresses or the served procedures differ from the stored
// certificate's, or the stored one is more than a day old, it signs a new one
// and stores it (forced, so that it replaces even a later one), which tells
// every certificate listener. It checks 500 ms after the last connection
// change, at once when the machine's addresses changed (the network
// monitor's report, which comes settled), a day after its last check, and
// whenever it is called. The stored certificate is always a whole, signed
// one: the database replaces it in one step. At most five
// certificates are made per minute; a check refused by that limit is tried
// again a minute later. Lives on the hub's thread.
class CertificateUpdater : public QObject {
    Q_OBJECT
public:
    // The wall clock in UTC; tests inject their own.
    using Clock = std::function<QDateTime()>;

    static constexpr int connectionChangeDelayMs = 500;
    static constexpr int maximumAgeMs = 86400000;
    static constexpr int refusedRetryMs = 60000;
    static constexpr int rebuildsPerWindow = 5;
    static constexpr int rebuildWindowMs = 60000;

    // Makes no certificate and starts no timer. With a clock, the rebuild
    // limit runs on it too.
    CertificateUpdater(Packet::Hub& hub, const RPC::Protocol::Map& protocolMap, CertificateDatabase& certificates,
                       QObject* parent = nullptr, Clock clock = {});

    // The next check.
    const QTimer& timer() const { return _timer; }

public slots:
    // A check 500 ms after the last of a burst of connection changes.
    void onConnectDisconnect();
    // A check now: the listeners bound to every address announce the
    // machine's current ones.
    void onAddressesChanged();
    // Checks now and rebuilds the own certificate when it is missing, stale
    // or out of date; arms the next check.
    void updateOwnCertificate();

private:
    QDateTime now() const;

    Packet::Hub& _hub;
    const RPC::Protocol::Map& _protocolMap;
    CertificateDatabase& _certificates;
    Clock _clock;
    QTimer _timer;
    RateLimiter _limiter;
};
