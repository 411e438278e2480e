#pragma once

#include "Pylvan/Statistics/StatResponse.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

namespace RPC {
class Hub;
}
class Settings;
class TrustedServicePublicKeys;

// The statistics service's side, on a device that holds the statistics
// private key: every 30 s it asks up to 8 connected peers that offer the
// statistics service, drawn at random among those not answered in the last
// 6 hours, and saves each non-empty answer as
// "statistics/<peer key base64url>/<answer time in ms since the epoch>"
// relative to the working directory. An empty answer (a refusal) counts as
// an answer for the 6 hours. Lives on the thread that made it; the timer,
// the sending and the answers all run there.
class StatisticsClient : public QObject {
    Q_OBJECT
public:
    static constexpr int pollIntervalMs = 30000;
    static constexpr int maximumRequestsPerTick = 8;
    static constexpr qint64 retrievalIntervalSeconds = 21600;

    // The current UTC time.
    using Clock = std::function<QDateTime()>;
    // A number drawn uniformly in [0, bound).
    using Random = std::function<quint32(quint32 bound)>;

    // Starts the repeating timer; the first pass comes one interval later.
    // The clock and the random source default to the system clock and the
    // entropy pool.
    StatisticsClient(RPC::Hub& hub, const PrivateKey& statisticsKey, QObject* parent = nullptr,
                     Clock clock = {}, Random random = {});
    ~StatisticsClient() override;

    // The statistics key that the settings ask for: none when "statisticsKey"
    // is absent. Throws ConfigurationException with the frame
    // "Invalid 'statisticsKey' from settings." over the parser's failure when
    // it is no base64url private key (the empty text included), and
    // "Statistics public key is not part of the trusted public keys." when
    // its public key is not a trusted statistics-service key.
    static std::optional<PrivateKey> keyFromSettings(const Settings& settings, const TrustedServicePublicKeys& trusted);

    // The outstanding requests.
    int pending() const { return _remoteMapping.size(); }

public slots:
    // One polling pass.
    void onTimer();
    // One request to the peer, unless it does not offer the service or was
    // answered less than 6 hours ago.
    void retrieveStatistics(const PeerKey& peer);
    // Handles the finished request whose watcher sent the signal.
    void onStatisticsRetrieved();

private:
    bool answeredRecently(const PeerKey& peer, const QDateTime& now) const;
    void save(const PeerKey& remote, const QString& stats, const QDateTime& answered);

    RPC::Hub& _hub;
    PrivateKey _statisticsKey;
    Clock _clock;
    Random _random;
    QTimer _timer;
    // Guards _lastRetrieval.
    mutable QMutex _mutex;
    QHash<PeerKey, QDateTime> _lastRetrieval;
    // Touched on the client's thread only.
    QHash<QFutureWatcher<StatResponse>*, PeerKey> _remoteMapping;
};
