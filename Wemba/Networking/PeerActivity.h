#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Util/Speed.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <array>
#include <chrono>
#include <optional>

namespace RPC {
class Hub;
}

// The traffic rate per remote device over the last ten seconds, and when its
// last bytes were counted. Fed on the hub's thread, readable from any thread.
class PeerActivity : public QObject {
    Q_OBJECT
public:
    // The bytes of one device in a ring of one-second counters.
    class Transfer {
    public:
        void addBytesTransferred(unsigned long long bytes);
        void tickTimer();
        float elapsedTimeSeconds() const;
        quint64 bytesPerSecond() const;

    private:
        static constexpr int windowSeconds = 10;
        std::array<quint64, windowSeconds> _counters{};
        int _index = 0;
        quint64 _total = 0;
        int _ticks = 0;
    };

    // A zero tick interval leaves ticking to explicit tickTimer() calls.
    PeerActivity(RPC::Hub& hub, QObject* parent = nullptr,
                 std::chrono::milliseconds tickInterval = std::chrono::milliseconds(1000));

    void addBytes(const PeerKey& peer, unsigned long long bytes);
    Speed speedFor(const PeerKey& peer) const;
    // When addBytes last counted bytes (more than none) of the device; none
    // for a device without bytes since it was last disconnected.
    std::optional<std::chrono::steady_clock::time_point> lastBytesFor(const PeerKey& peer) const;
    Speed totalSpeed() const;

public slots:
    void remoteDisconnected(const PeerKey& peer);
    void tickTimer();

private:
    QMap<PeerKey, Transfer> _transfers;
    QMap<PeerKey, std::chrono::steady_clock::time_point> _lastBytes;
    mutable QMutex _mutex;
    QTimer* _timer;
};
