#pragma once

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/FlowControl.h"
#include "Pylvan/Download/ProjectStoreType.h"

#include <QByteArray>
#include <QString>

class Exception;

// One GetValue request of the content downloader: one (store, key) from the
// peer of its lease, which it holds until the downloader erases it. It ends
// exactly once, through the downloader's parallelDownloaderFinished or
// parallelDownloaderFailed, possibly inside start(). On the downloader's
// thread, under its mutex.
//
// A slow answer is not a dead connection: a request that times out while the
// peer's connection still delivers data, or that its connection took along
// when a new connection to the peer replaced it, is asked again of the peer
// at once (at most maxResends times), and only a time-out on a connection
// that delivers nothing disconnects the peer.
class ContentDownloader::ParallelDownloader {
public:
    // How often one request is asked again before it fails.
    static constexpr int maxResends = 3;

    ParallelDownloader(ContentDownloader& downloader, const ProjectStoreType& storeType, const QByteArray& key,
                       FlowControl::Lease&& lease);
    ParallelDownloader(const ParallelDownloader&) = delete;
    ParallelDownloader& operator=(const ParallelDownloader&) = delete;

    // Sends the request, unless the project is neither Joining nor Active,
    // the peer is not connected or does not serve "SynchronizationService2";
    // the answer (or "Timed out" after the downloader's request time-out)
    // comes back through the downloader's watcher bag.
    void start();

    const ProjectStoreType& storeType() const { return _storeType; }
    const QByteArray& key() const { return _key; }
    const PeerKey& peer() const { return _lease.peer(); }

private:
    void received(const QByteArray& value);
    void failed(const Exception& e);
    void fail(const QString& message);
    // Whether the failure calls for asking the peer again: a time-out while
    // its connection still delivers data, or the loss of the connection the
    // request went out on while the peer is connected anew.
    bool worthAskingAgain(const QString& message) const;

    ContentDownloader& _downloader;
    ProjectStoreType _storeType;
    QByteArray _key;
    FlowControl::Lease _lease;
    int _resends = 0;
};
