#pragma once

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Model/HeadState.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>

#include <cstddef>
#include <map>
#include <vector>

class ProjectDatabase;
class ProjectDescriptor;
class ProjectSyncer;
class PylvanEventLog;
class Settings;

namespace RPC {
class Hub;
}

// The client side of peer synchronization for the whole device: one
// ProjectSyncer per project, each loaded or added project getting its own,
// and the device-wide ContentDownloader all their downloads share. Head
// states that peers push ("HeadUpdated") come in through
// receivedProjectHeadState and are routed to their project's syncer.
//
//   ThreadOwner<SynchronizationClient> client(
//       make_unique_delayed<SynchronizationClient>(database, hub, settings, eventLog), "Synchronization client");
//   client->receivedProjectHeadState(peer, state);   // any thread
//
// Lives on its own thread, "Synchronization client", with every syncer, peer
// head and downloader; receivedProjectHeadState, syncProjectWithPeerPriv and
// stop may be called from any thread (the first two hop to the client's
// thread). The mutex guards the syncers and the running flag.
class SynchronizationClient : public QObject {
    Q_OBJECT

public:
    SynchronizationClient(ProjectDatabase& projectDatabase, RPC::Hub& hub, const Settings& settings,
                          PylvanEventLog& eventLog, QObject* parent = nullptr);
    // Deletes every remaining syncer before the content downloader they use.
    ~SynchronizationClient() override;

    // Pass-throughs to the content downloader's flow control.
    std::size_t maxInFlight(ContentDownloader::FlowControlType type) const;
    void setMaxInFlight(ContentDownloader::FlowControlType type, unsigned long count);
    std::size_t inFlightCount(ContentDownloader::FlowControlType type) const;

    // Ends all synchronization: no syncer is created afterwards, and every
    // existing one is deleted on the client's thread. Any thread.
    void stop();
    bool isRunning() const;

    // For tests, on the client's thread.
    ProjectSyncer* syncer(const QByteArray& projectUuid) const;
    std::size_t syncerCount() const;
    ContentDownloader& contentDownloader() { return _contentDownloader; }

    // A head state the peer pushed; any thread.
    Q_INVOKABLE void receivedProjectHeadState(const PeerKey& peer, const HeadState& state);
    // Asks the project's syncer to pull the peer's head state now.
    void syncProjectWithPeer(const PeerKey& peer, const ProjectDescriptor& descriptor);
    Q_INVOKABLE void syncProjectWithPeerPriv(const PeerKey& peer, const ProjectDescriptor* descriptor);
    Q_INVOKABLE void projectDbLoaded();
    Q_INVOKABLE void projectStateChange(ProjectDescriptor* descriptor, bool added);
    void createProjectSyncer(ProjectDescriptor& descriptor);

private:
    // Deletes the syncers that stop() took, on the client's thread.
    void deleteRetiredSyncers();

    ProjectDatabase& _projectDatabase;
    RPC::Hub& _hub;
    const Settings& _settings;
    PylvanEventLog& _eventLog;
    mutable QMutex _mutex;
    bool _running = true;
    ContentDownloader _contentDownloader;
    // Children of the client; owned through this map.
    std::map<QByteArray, ProjectSyncer*> _syncers;
    // Taken from the map by stop(), not yet deleted.
    std::vector<ProjectSyncer*> _retired;
};
