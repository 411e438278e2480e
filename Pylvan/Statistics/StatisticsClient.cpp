/*
 * Polls connected peers for their statistics and stores each non-empty answer in a file of its
 * own. A timer tick picks random peers that offer the service and have not answered recently, and
 * sends each a signed request. A future watcher brings the answer back, and the watcher-to-peer
 * map tells whose answer it is. The time of an answer is recorded before its text is looked at,
 * and that time keeps the peer out of later ticks until the interval has passed. The mutex guards
 * these times.
 */
#include "Pylvan/Statistics/StatisticsClient.h"

#include "Pylvan/Statistics/StatisticsService.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Util/DurableFile.h"

#include <QDir>

// An empty clock or random function is replaced by the UTC system time or the entropy pool, so
// callers can pass their own to control time and choice. The first poll comes one full interval
// after construction.
StatisticsClient::StatisticsClient(RPC::Hub& hub, const PrivateKey& statisticsKey, QObject* parent, Clock clock,
                                   Random random)
    : QObject(parent)
    , _hub(hub)
    , _statisticsKey(statisticsKey)
    , _clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
    , _random(random ? std::move(random) : Random([](quint32 bound) { return EntropyPool::randomNumber(bound); }))
    , _timer(this)
{
    connect(&_timer, &QTimer::timeout, this, &StatisticsClient::onTimer);
    _timer.start(pollIntervalMs);
}

StatisticsClient::~StatisticsClient()
{
    _timer.stop();
    _statisticsKey.clear();
}

// A missing setting gives nullopt, while a present but unusable one throws, so a bad key is never
// taken for an absent one. A key that parses must also have its public half among the trusted
// statistics keys.
std::optional<PrivateKey> StatisticsClient::keyFromSettings(const Settings& settings,
                                                            const TrustedServicePublicKeys& trusted)
{
    const QString key = QStringLiteral("statisticsKey");
    if (!settings.contains(key))
        return std::nullopt;
    std::optional<PrivateKey> statisticsKey;
    try {
        statisticsKey = PrivateKey::fromBase64(settings.value(key, QVariant()).toString());
    } catch (const Exception& e) {
        throw ConfigurationException(e.event()).withFrame(QStringLiteral("Invalid 'statisticsKey' from settings."),
                                                          {}, HERE);
    }
    if (!trusted.statisticsServiceKeys.contains(statisticsKey->publicKey()))
        throw ConfigurationException(QStringLiteral("Statistics public key is not part of the trusted public keys."),
                                     {}, HERE);
    return statisticsKey;
}

// The caller must hold the mutex. A peer with no recorded answer is not recent; an age exactly
// equal to the interval still is.
bool StatisticsClient::answeredRecently(const PeerKey& peer, const QDateTime& now) const
{
    const auto found = _lastRetrieval.constFind(peer);
    return found != _lastRetrieval.constEnd() && found->secsTo(now) <= retrievalIntervalSeconds;
}

void StatisticsClient::onTimer()
{
    const QDateTime now = _clock();
    const Set<PeerKey> connected = _hub.connectedPeers(false);
    QList<PeerKey> candidates;
    {
        QMutexLocker lock(&_mutex);
        for (const PeerKey& peer : connected) {
            if (_hub.peerImplements(peer, StatisticsService::name(), StatisticsService::identifiers())
                && !answeredRecently(peer, now))
                candidates.append(peer);
        }
    }
    for (int i = 0; i < maximumRequestsPerTick && !candidates.isEmpty(); ++i) {
        // The modulo keeps the index in range whatever the random function returns: with 5
        // candidates, 7 becomes 2. Taking the peer out of the list prevents a second request to it
        // in the same tick.
        const quint32 index = _random(quint32(candidates.size()));
        retrieveStatistics(candidates.takeAt(int(index % quint32(candidates.size()))));
    }
}

// Repeats the checks of the timer tick, since the peer may have gone or answered since it was
// chosen. The lock is released before signing and sending.
void StatisticsClient::retrieveStatistics(const PeerKey& peer)
{
    if (!_hub.peerImplements(peer, StatisticsService::name(), StatisticsService::identifiers()))
        return;
    {
        QMutexLocker lock(&_mutex);
        if (answeredRecently(peer, _clock()))
            return;
    }
    // The order matters: this side's key comes first as the requester, then the peer's as the
    // responder.
    const QByteArray data = StatisticsService::signedData(_hub.peerKey(), peer);
    const Signature signature = Signature::sign(data, _statisticsKey);
    if (!signature.verify(data)) {
        LOG_BUG("Unable to verify signature.");
        return;
    }
    StatRequest request;
    request.tesmarSignature(signature);

    auto* watcher = new QFutureWatcher<StatResponse>(this);
    // The signal is connected and the peer recorded before the future is set, so even a call that
    // finishes at once finds both in place.
    connect(watcher, &QFutureWatcherBase::finished, this, &StatisticsClient::onStatisticsRetrieved);
    _remoteMapping.insert(watcher, peer);
    watcher->setFuture(_hub.send<StatisticsService::GetStatistics>(peer, request));
}

void StatisticsClient::onStatisticsRetrieved()
{
    auto* futureWatcher = dynamic_cast<QFutureWatcher<StatResponse>*>(sender());
    if (INVARIANT_FAILED(futureWatcher == nullptr))
        return;
    // No answer time is recorded here, so the peer can be chosen again on the next tick.
    if (futureWatcher->isCanceled()) {
        LOG_ERROR("Statistics retrieval RPC canceled.");
        _remoteMapping.remove(futureWatcher);
        futureWatcher->deleteLater();
        return;
    }
    const StatResponse response = futureWatcher->result();
    futureWatcher->deleteLater();
    if (INVARIANT_FAILED(_remoteMapping.contains(futureWatcher) == false)) {
        LOG_BUG("Could not find remote for this request.");
        return;
    }
    const PeerKey remote = _remoteMapping.take(futureWatcher);
    if (!remote.isValid()) {
        LOG_ERROR("Remote peer key is invalid.");
        return;
    }

    QMutexLocker lock(&_mutex);
    const QDateTime now = _clock();
    // A peer's first answer inserts an invalid time here, which the next check replaces; a later
    // time already recorded is kept.
    QDateTime& last = _lastRetrieval[remote];
    if (!last.isValid() || last < now)
        last = now;
    const QString stats = response.stats();
    // An empty answer has already been recorded above, so a refusing peer also waits out the
    // interval.
    if (stats.isEmpty()) {
        LOG_ERROR("Remote replied with empty stat response.", remote);
        return;
    }
    save(remote, stats, now);
}

// Runs with the mutex held by its caller. The path is relative to the working directory, and the
// file is named by the answer's time in milliseconds, so later answers get files beside the
// earlier ones.
void StatisticsClient::save(const PeerKey& remote, const QString& stats, const QDateTime& answered)
{
    const QString directory = QStringLiteral("statistics/") + remote.encodeBase64();
    const bool pathCreated = QDir().mkpath(directory);
    if (INVARIANT_FAILED(pathCreated == false)) {
        LOG_ERROR("Could not save the statistics to file for remote.", remote);
        return;
    }
    const QString filepath = directory + QLatin1Char('/') + QString::number(answered.toMSecsSinceEpoch());
    const QString error = DurableFile::replace(filepath, stats.toUtf8(), 0666);
    if (!error.isEmpty())
        LOG_ERROR("Could not save stats file for remote: {error}", remote, error);
}
