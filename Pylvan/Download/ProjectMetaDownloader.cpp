/*
 * Starts metadata runs against peers and owns each until its future ends. download() files a run
 * under its own address and watches its future; either outcome calls remove(), which erases the
 * entry and so destroys the run.
 */
#include "Pylvan/Download/ProjectMetaDownloader.h"

#include "Pylvan/Download/PeerProjectMetaSyncer.h"
#include "Wemba/Logging/Log.h"

ProjectMetaDownloader::ProjectMetaDownloader(RPC::Hub& hub, ContentDownloader& contentDownloader,
                                             ProjectDescriptor& descriptor, QObject* parent)
    : QObject(parent)
    , _hub(hub)
    , _contentDownloader(contentDownloader)
    , _descriptor(descriptor)
    , _watcher(std::make_unique<Watcher::Bag<ProjectMetaDownloader>>(this))
{
}

ProjectMetaDownloader::~ProjectMetaDownloader()
{
    // Runs first (failing their unfinished futures), then the watchers.
    _runs.clear();
    // Each run was given a reference to this bag, so the bag must outlive them.
    _watcher.reset();
}

QFuture<void> ProjectMetaDownloader::download(const PeerKey& peer)
{
    auto run = std::make_unique<PeerProjectMetaSyncer>(peer, *_watcher, _hub, _descriptor, _contentDownloader);
    // Taken before the move below, which leaves run null.
    PeerProjectMetaSyncer* const address = run.get();
    _runs.emplace(address, std::move(run));
    // Held locally, so the return needs nothing from the run.
    const QFuture<void> future = address->future();
    // Success and failure alike end the run; the caller reads the outcome
    // from the future.
    _watcher->watch(
        future, [this, address] { remove(address); }, [this, address] { remove(address); });
    return future;
}

void ProjectMetaDownloader::remove(PeerProjectMetaSyncer* run)
{
    const auto found = _runs.find(run);
    if (found == _runs.end()) {
        LOG_BUG("Can't find finished meta downloader.");
        return;
    }
    _runs.erase(found);
}
