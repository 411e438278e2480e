#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Util/Watcher.h"

#include <QFuture>
#include <QObject>

#include <map>
#include <memory>

class ContentDownloader;
class ProjectDescriptor;

namespace RPC {
class Hub;
}

// Brings one project's "metadata" store up to date with a peer's: each
// download(peer) starts one reconciliation run (PeerProjectMetaSyncer) that
// finds the keys the peer holds and this device lacks, and has their values
// fetched, in one batch, by the device-wide content downloader. The
// downloader keeps every run until the run's future has finished.
//
//   ProjectMetaDownloader meta(hub, contentDownloader, descriptor, syncer);
//   QFuture<void> pulled = meta.download(peer);   // succeeds once stored
//
// Runs for one peer are independent: a second download(peer) starts a
// second run beside the first. Lives on, and is called on, the thread of its
// owner (the project's syncer on the "Synchronization client" thread).
// Destroying it fails every unfinished run's future with "The promise was
// destroyed before it finished." Its meta-object is the translation context
// of the runs' error messages.
class ProjectMetaDownloader : public QObject {
    Q_OBJECT
public:
    class PeerProjectMetaSyncer;

    ProjectMetaDownloader(RPC::Hub& hub, ContentDownloader& contentDownloader, ProjectDescriptor& descriptor,
                          QObject* parent = nullptr);
    ~ProjectMetaDownloader() override;

    // Starts a run with the peer and returns its future, which may already
    // have failed (for a project without a loaded store).
    QFuture<void> download(const PeerKey& peer);

    // The runs not yet removed, for tests.
    std::size_t runCount() const { return _runs.size(); }

private:
    void remove(PeerProjectMetaSyncer* run);

    RPC::Hub& _hub;
    ContentDownloader& _contentDownloader;
    ProjectDescriptor& _descriptor;
    // Declared before the runs, so the runs go first: their unfinished
    // promises fail before any watcher is gone, and no watcher outlives them.
    std::unique_ptr<Watcher::Bag<ProjectMetaDownloader>> _watcher;
    std::map<PeerProjectMetaSyncer*, std::unique_ptr<PeerProjectMetaSyncer>> _runs;
};
