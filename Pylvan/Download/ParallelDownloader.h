#pragma once

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/FlowControl.h"
#include "Pylvan/Download/ProjectStoreType.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <chrono>
#include <optional>

class Exception;

// One GetValue request of the content downloader: one (store, key) from the
// peer of its lease, which it holds until the downloader erases it. It ends
// exactly once, through the downloader's parallelDownloaderFinished or
// parallelDownloaderFailed, possibly inside start(). On the downloader's
// thread, under its mutex.
//
// The downloader's request time-out counts from the last bytes the peer's
// connection delivered, not from the sending: a request whose time-out
// passes while the connection still brings bytes (the answers queued before
// it on a slow link) waits on for the same answer, and fails "Timed out",
// disconnecting the peer, only once the connection has delivered nothing for
// the whole time-out. A request that its connection took along when a new
// connection to the peer replaced it is asked again of the peer at once (at
// most maxResends times).
class ContentDownloader::ParallelDownloader {
public:
    using Clock = std::chrono::steady_clock;

    // How often one request is asked again before it fails.
    static constexpr int maxResends = 3;

    ParallelDownloader(ContentDownloader& downloader, const ProjectStoreType& storeType, const QByteArray& key,
                       FlowControl::Lease&& lease);
    ~ParallelDownloader();
    ParallelDownloader(const ParallelDownloader&) = delete;
    ParallelDownloader& operator=(const ParallelDownloader&) = delete;

    // Sends the request, unless the project is neither Joining nor Active,
    // the peer is not connected or does not serve "SynchronizationService2";
    // the answer (or "Timed out", see above) comes back through the
    // downloader's watcher bag.
    void start();

    const ProjectStoreType& storeType() const { return _storeType; }
    const QByteArray& key() const { return _key; }
    const PeerKey& peer() const { return _lease.peer(); }

    // When a request whose time-out has passed at `now` fails: none when the
    // peer's connection delivered nothing (lastReceived, none for never) for
    // the time-out, else how much longer it waits (at least 1 ms): until the
    // time-out after those last bytes.
    static std::optional<std::chrono::milliseconds> waitLonger(const std::optional<Clock::time_point>& lastReceived,
                                                               Clock::time_point now,
                                                               std::chrono::milliseconds timeout);

private:
    void watch(std::chrono::milliseconds timeout);
    void received(const QByteArray& value);
    void failed(const Exception& e);
    void fail(const QString& message);
    // Whether the failure calls for asking the peer again: the loss of the
    // connection the request went out on while the peer is connected anew.
    bool worthAskingAgain(const QString& message) const;

    ContentDownloader& _downloader;
    ProjectStoreType _storeType;
    QByteArray _key;
    FlowControl::Lease _lease;
    QFuture<QByteArray> _answer;
    int _resends = 0;
    // Past its time-out, waiting on while the connection delivers; counted
    // in the downloader's overdue requests of the peer until it ends.
    bool _overdue = false;
};
