#include "Pylvan/Download/ParallelDownloader.h"

#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QMetaObject>
#include <QMutexLocker>

#include <algorithm>

ContentDownloader::ParallelDownloader::ParallelDownloader(ContentDownloader& downloader,
                                                          const ProjectStoreType& storeType, const QByteArray& key,
                                                          FlowControl::Lease&& lease)
    : _downloader(downloader), _storeType(storeType), _key(key), _lease(std::move(lease))
{
}

ContentDownloader::ParallelDownloader::~ParallelDownloader()
{
    if (_overdue)
        _downloader.overdueEnded(_lease.peer());
}

void ContentDownloader::ParallelDownloader::start()
{
    const PeerKey remote = _lease.peer();
    const ProjectDescriptor::State state = _storeType.descriptor->state();
    if (state != ProjectDescriptor::Joining && state != ProjectDescriptor::Active) {
        fail(QStringLiteral("The project descriptor is not Joining or Active."));
        return;
    }
    RPC::Hub& hub = _downloader._hub;
    if (!hub.isConnectedTo(remote)) {
        fail(QStringLiteral("The peer is not connected."));
        return;
    }
    if (!hub.peerImplements(remote, SynchronizationService2::name(), SynchronizationService2::identifiers())) {
        fail(QStringLiteral("The peer does not implement Synchronization service."));
        return;
    }
    // Only the first 32 bytes of a key travel: the storage part of a
    // 64-byte content key.
    const GetValueRequest request(_storeType.descriptor->projectUuid(),
                                  qint64(_storeType.domain == ProjectStoreType::Content ? 1 : 0), _key.left(32));
    _sequence = _downloader._requestsSent++;
    _sent = Clock::now();
    _turn = _sent;
    _answer = hub.send<SynchronizationService2::GetValue>(remote, request);
    watch(_downloader._requestTimeout);
}

void ContentDownloader::ParallelDownloader::watch(std::chrono::milliseconds timeout)
{
    _downloader._watcher.watch(
        _answer, [this](const QByteArray& value) { received(value); }, [this](const Exception& e) { failed(e); },
        int(timeout.count()));
}

std::optional<std::chrono::milliseconds> ContentDownloader::ParallelDownloader::waitLonger(
    const std::optional<Clock::time_point>& lastAnswered, Clock::time_point now, std::chrono::milliseconds timeout,
    Clock::time_point giveUpAt)
{
    if (!lastAnswered || now >= giveUpAt)
        return std::nullopt;
    const Clock::time_point due = std::min(*lastAnswered + timeout, giveUpAt);
    if (due <= now)
        return std::nullopt;
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(due - now), std::chrono::milliseconds(1));
}

std::optional<ContentDownloader::ParallelDownloader::Clock::time_point>
ContentDownloader::ParallelDownloader::lastAnswerFrom(const PeerKey& remote) const
{
    // The values that came (the downloader counts their bytes as they are
    // taken), and a large answer still arriving.
    const std::optional<Clock::time_point> value = _downloader._activity.lastBytesFor(remote);
    const std::optional<Clock::time_point> arriving = _downloader._hub.lastAnsweredBy(remote);
    if (!value)
        return arriving;
    if (!arriving)
        return value;
    return std::max(*value, *arriving);
}

void ContentDownloader::ParallelDownloader::received(const QByteArray& value)
{
    if (value.isEmpty()) {
        fail(QStringLiteral("Received empty value"));
        return;
    }
    const PeerKey remote = _lease.peer();
    _downloader._activity.addBytes(remote, (unsigned long long)value.size());
    try {
        // Whatever throws does so before the request is erased.
        _downloader.parallelDownloaderFinished(*this, qMakePair(_key, value), remote);
    } catch (const RuntimeException& e) {
        failed(e);
    }
}

bool ContentDownloader::ParallelDownloader::worthAskingAgain(const QString& message) const
{
    if (_resends >= maxResends)
        return false;
    // The downloader ended the connection: the peer did not answer.
    if (_downloader.gaveUpSince(_lease.peer(), _sent))
        return false;
    // The session the request went out on ended, and another one stands.
    return message == QLatin1String("Connection was terminated") && _downloader._hub.isConnectedTo(_lease.peer());
}

void ContentDownloader::ParallelDownloader::failed(const Exception& e)
{
    const PeerKey remote = _lease.peer();
    const bool timedOut = e.message() == QLatin1String("Timed out");
    // The answer came as the time-out passed: it is taken.
    if (timedOut && _answer.isFinished() && !_answer.isCanceled() && _answer.resultCount() > 0) {
        received(_answer.result());
        return;
    }
    // The answer is still on its way behind the others the connection
    // carries: the same request waits on, nothing is asked twice. Only
    // answers count, and only for so long after the request's turn came.
    if (timedOut && !_answer.isFinished() && _downloader._hub.isConnectedTo(remote)) {
        const std::chrono::milliseconds timeout = _downloader._requestTimeout;
        const std::optional<std::chrono::milliseconds> longer =
            waitLonger(lastAnswerFrom(remote), Clock::now(), timeout, _turn + maxWaitTimeouts * timeout);
        if (longer) {
            if (!_overdue) {
                _overdue = true;
                _downloader.requestOverdue(remote);
            }
            QMutexLocker lock(&_downloader._mutex);
            watch(*longer);
            return;
        }
    }
    if (worthAskingAgain(e.message())) {
        ++_resends;
        const QString message = e.message();
        LOG_NOTICE("GetValue rpc ended on a live connection, asking again.", remote.toTag(), message);
        // The earlier answer, should it still come, is not watched any more.
        QMutexLocker lock(&_downloader._mutex);
        start();
        return;
    }
    if (timedOut) {
        LOG_ERROR("GetValue rpc timed out, disconnecting from remote.", remote.toTag(), e.message());
        _downloader.gaveUp(remote);
        RPC::Hub* const hub = &_downloader._hub;
        QMetaObject::invokeMethod(
            &_downloader, [hub, remote] { hub->disconnect(remote); }, Qt::QueuedConnection);
    }
    const QByteArray key = _key;
    // This request is gone once the downloader has handled the failure.
    _downloader.parallelDownloaderFailed(*this, key, remote, e.message());
}

void ContentDownloader::ParallelDownloader::fail(const QString& message)
{
    failed(RuntimeException(message, {}, HERE));
}
