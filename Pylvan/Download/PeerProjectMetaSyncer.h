#pragma once

#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Wemba/Serialization/ContentAddressed/Reader.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

class EstimateDifferenceResult;
class Exception;
class KeySet;
class ListKeysResult;
class ProjectStore;

// One reconciliation run of a project's "metadata" store with one peer,
// made and owned by ProjectMetaDownloader::download. Its constructor sends
// "EstimateDifference" with the strata estimator of the local keys; an
// estimate of 0 ends the run. Otherwise the peer's invertible Bloom filter
// (over the 64-bit key prefixes) minus the local one yields the prefixes only
// the peer holds, whose keys "ListKeysByPrefix" returns; without a usable
// filter, or when it does not peel, the run lists all the peer's keys page by
// page with "ListKeys". The keys the local store lacks go as one batch to
// ContentDownloader::syncCiphertextBatch, which stores their values in the
// ciphertext view of the metadata store.
//
// The future of promise() succeeds when nothing was missing or the batch
// stored everything, and fails with the failure of a request or of the
// batch, with "Canceled" when its caller cancelled it, with the answer checks'
// texts ("Incorrect project hash.", "Incorrect storage domain.", "Key
// synchronization failed on an incorrect storage domain."), or, when the
// project has no store, at once with "Could not get the project store
// pointer." A listing page that brings no key above the requested one ends
// the run with a failure instead of asking again; keys that are not 32 bytes
// long are dropped. At most one request or batch is outstanding; answers
// arrive through the owner's watcher bag, on the owner's thread.
class ProjectMetaDownloader::PeerProjectMetaSyncer {
public:
    // The storage domain of every request, and the one expected in every
    // answer: "metadata".
    static const QString _storageDomain;
    // A filter from the peer is used only for estimates in this range (what
    // peers send filters for), and only when it has exactly the buckets the
    // estimate calls for; otherwise the run lists the peer's keys.
    static constexpr long long maxFilterEstimate = 10000;
    static constexpr int maxFilterBytes = 200000;

    PeerProjectMetaSyncer(const PeerKey& peer, Watcher::Bag<ProjectMetaDownloader>& watcher, RPC::Hub& hub,
                          ProjectDescriptor& descriptor, ContentDownloader& contentDownloader);
    PeerProjectMetaSyncer(const PeerProjectMetaSyncer&) = delete;
    PeerProjectMetaSyncer& operator=(const PeerProjectMetaSyncer&) = delete;
    ~PeerProjectMetaSyncer();

    QFuture<void> future() const { return _promise.future(); }
    const PeerKey& peer() const { return _peer; }

    // Whether the caller cancelled the future; if so, the run also ends
    // ("Canceled").
    bool isCanceled();
    void onEstimateDifferenceFinished(const EstimateDifferenceResult& result);
    void sendListKeys();
    void onListKeysFinished(const ListKeysResult& result);
    void addMissingKeys(const KeySet& keySet);
    void getValues();

private:
    void onListKeysByPrefixFinished(const ListKeysResult& result);
    // Sends the page request of keys above after (none for the first page).
    void sendListKeysAfter(const QByteArray& after);
    // The failure callback of every request and of the batch.
    void fail(const Exception& e);
    void fail(const QString& message);
    void succeed();

    PeerKey _peer;
    Watcher::Bag<ProjectMetaDownloader>& _watcher;
    RPC::Hub& _hub;
    ProjectDescriptor& _descriptor;
    ContentDownloader& _contentDownloader;
    std::shared_ptr<ProjectStore> _store;
    NetworkUuidHash _uuidHash;
    std::unique_ptr<ContentAddressed::Reader> _reader;
    QList<QByteArray> _missing;
    Promise<void> _promise;
    // The key after which the outstanding listing page was asked for.
    QByteArray _listedAfter;
};
