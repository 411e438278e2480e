#pragma once

#include "Certificates.h"
#include "TestProcedures.h"

#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QStringList>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <memory>

// Devices of one process, each a real hub on its own protocol map, for tests
// and benchmarks that connect hubs to each other.
namespace HubDevices {

// Runs the event loop, deferred deletions included, until the condition holds.
inline void spinUntil(const std::function<bool()>& condition)
{
    while (!condition()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline void drainEvents()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// A steady clock the test moves by hand.
struct ManualSteadyClock {
    KnownPeer::TimePoint now = std::chrono::steady_clock::now();
    void advance(int ms) { now += std::chrono::milliseconds(ms); }
    std::function<KnownPeer::TimePoint()> function()
    {
        return [this] { return now; };
    }
};

// One device: a hub with a network monitor the test fires, serving the
// test procedure None.
struct Device {
    explicit Device(QThreadPool& pool) : map(pool)
    {
        map.addSync<TestProcedures::None>([](RPC::Connection&, const PylvanNone& request) { return request; });
        monitor = new NetworkMonitor;
        hub = std::make_unique<LocalHub>(key, map, nullptr, monitor);
    }
    ~Device()
    {
        hub.reset();
        drainEvents();
    }

    PeerKey peer() const { return key.publicKey(); }
    // The device's certificate at the addresses, serving the procedures.
    PeerCertificate certificate(const QStringList& addresses,
                                const RPC::ProcedureIds& served = TestProcedures::TestService::identifiers(),
                                qint64 secondsAgo = 10) const
    {
        return TestCertificates::make(key, QDateTime::currentDateTimeUtc().addSecs(-secondsAgo), served, addresses);
    }

    PrivateKey key = PrivateKey::random();
    RPC::Protocol::Map map;
    NetworkMonitor* monitor;
    std::unique_ptr<LocalHub> hub;
};

} // namespace HubDevices
