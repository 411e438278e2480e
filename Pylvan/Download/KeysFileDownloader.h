#pragma once

#include "Pylvan/Download/ProjectContentDownloader.h"
#include "Pylvan/Model/DeltaIteratorResult.h"

#include <QByteArray>
#include <QFutureInterface>

#include <cstdint>
#include <memory>

class ProjectStore;

// Lists one version's store keys from peers into the version's key-list file,
// for a device that holds the project's content only as ciphertext. Each peer
// gets one attempt, in the order given: "SynchronizationService::DeltaIterate"
// pages the list (the first request names the version and asks for a Diff,
// later ones carry only the iterator id); each page is on disk before the
// next is asked for, and the list is committed when a page with an id and no
// keys ends it. A failed call, an empty answer or a peer that misbehaves
// (pages beyond maxKeysPerPage, a page with nothing new, a list beyond
// maxKeys, keys without an iterator id) removes the partial list, and the
// next peer starts afresh.
//
//   KeysFileDownloader listing(projectContentDownloader, version, peers);
//   listing.start();   // listing.future() finishes once the list is committed
//
// Lives on the content downloader's thread; destroying it while it runs
// fails its future with "Abort" and removes the temporary file.
class ProjectContentDownloader::KeysFileDownloader {
public:
    // The serving side sends at most this many keys a page.
    static constexpr int maxKeysPerPage = 1024;
    // One list never grows beyond this many keys.
    static constexpr uint64_t maxKeys = uint64_t(1) << 24;

    KeysFileDownloader(ProjectContentDownloader& downloader, const ProjectVersionPtr& version,
                       const List<PeerKey>& remotes);
    KeysFileDownloader(const KeysFileDownloader&) = delete;
    KeysFileDownloader& operator=(const KeysFileDownloader&) = delete;
    ~KeysFileDownloader();

    // Appends the peers not yet listed, in their order.
    void addRemotes(const List<PeerKey>& remotes);
    void start();
    QFuture<void> future() const { return _future.future(); }
    const List<PeerKey>& remotes() const { return _remotes; }

    // The presence check of a version's key list (on Qt's global pool): the
    // keys the project's content store lacks. Throws RuntimeException "Future
    // is canceled.", "Future is ended prematurely.", "Interrruption
    // requested.", "ProjectDescriptor is not in an Active or Joining state."
    // and "Can't get a pointer to the ProjectStore.", checked before each key.
    static Set<QByteArray> missingKeys(const Set<QByteArray>& keys, const std::weak_ptr<ProjectStore>& store,
                                       const ProjectDescriptor& descriptor, const QFuture<void>& version);

private:
    void tryPeer();
    void iterate();
    void processResult(const DeltaIteratorResult& result);
    // Drops the partial list and moves to the next peer.
    void nextPeer();
    void dropAttempt();
    void fail(const QString& message);

    ProjectContentDownloader& _downloader;
    ProjectVersionPtr _version;
    List<PeerKey> _remotes;
    int _peerIndex = 0;
    std::unique_ptr<KeysFile> _keysFile;
    QByteArray _iteratorId;
    mutable QFutureInterface<void> _future;
    // The attempt's keys written so far and its last page.
    uint64_t _written = 0;
    Set<QByteArray> _lastPage;
    // Answers that come back after the downloader is gone find it expired.
    std::shared_ptr<char> _alive = std::make_shared<char>(0);
};
