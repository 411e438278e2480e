#pragma once

#include "Pylvan/Download/ProjectContentDownloader.h"
#include "Pylvan/Download/ProjectMetaDownloader.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Pylvan/Sync/PeerHead.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Util/Watcher.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include <map>
#include <memory>

class ContentDownloader;
class ProjectDescriptor;
class PylvanEventLog;
class Settings;

namespace RPC {
class Hub;
}

// Synchronizes one project with the devices that share it: one PeerHead per
// connected peer of the project exchanges head states with it; heads of
// third devices that a peer reports are recorded or routed; the head
// versions a peer holds and this device lacks are downloaded (versions,
// history and file contents, by the project content downloader) and then
// merged into the project, or, while Joining, the project is joined with
// them. Failed downloads are retried on a timer that waits 10 s from the
// failure that started it (a download that succeeds meanwhile does not
// restart it), doubling to one hour while failures follow each other. The
// queued retries wait on through state and invitation changes while the
// project is Active or Joining, and are dropped when it stops syncing. A
// queued retry keeps the device that reported its head wanted (a lease of
// the hub), so that a connection the failure ended is dialled again even
// where nothing else keeps that device wanted (a project without a realm);
// a retry whose version has no connected member when its pass comes waits
// for the next pass (once for each head and device) instead of being
// dropped.
//
//   ProjectSyncer syncer(descriptor, hub, contentDownloader, eventLog, settings, &client);
//   syncer.pull(peer);   // asks the peer for its head state now
//
// Once a run of an Active project that keeps its whole history (after the
// start, and again after a join), the content downloader checks that the
// content store still holds what this device's head and its history name,
// asking the store itself; what it lost is fetched again from the connected
// members. The check waits for a connected member and for a running head
// download to end; a failed check is an Error event and runs again on the
// retry timer's schedule.
//
// While the project has persistent storage peers, a head from an ordinary
// peer is merged only when no version since the common ancestor changed the
// directory tree; content changes are merged from storage peers.
//
// Lives on the "Synchronization client" thread; the descriptor, the project
// and the hub are called directly from there, their signals arrive queued.
class ProjectSyncer : public QObject {
    Q_OBJECT

public:
    // One head version to download and merge, and the device that reported it.
    struct HeadVersion {
        PeerKey peer;
        ProjectVersionPtr version;
    };

    static constexpr int firstRetryMs = 10000;
    static constexpr int maximumRetryMs = 60 * 60 * 1000;

    ProjectSyncer(ProjectDescriptor& descriptor, RPC::Hub& hub, ContentDownloader& contentDownloader,
                  PylvanEventLog& eventLog, const Settings& settings, QObject* parent = nullptr);
    ~ProjectSyncer() override;

    // Asks the peer's PeerHead to pull now; nothing without one.
    void pull(const PeerKey& peer);
    // A head state the peer pushed.
    void receivedHeadState(const PeerKey& peer, const HeadState& state);
    // The head of a device other than the reporting peer.
    void receivedDeviceHead(const DeviceHead& head);
    // A finished metadata pull from the peer, with its rated head versions.
    void headUpdated(const PeerKey& peer, const QVector<PeerHead::PeerHeadVersion>& versions);
    bool safeToMerge(const HeadVersion& head) const;
    void downloadAndMergeHead(const HeadVersion& head, const List<PeerKey>& peers);
    // The same from the version's connected active members.
    void downloadAndMergeHead(const HeadVersion& head);
    // Queues the head for the next retry pass, starting the timer unless it
    // runs, and keeps the head's reporting device wanted.
    void retry(const HeadVersion& head);
    // The retry pass (the timer's timeout): every queued head, in order; a
    // head none of whose version's members is connected is queued again,
    // once for each head and device.
    void retryQueued();

    void fillMissingPeerHeads();

    // For tests.
    const QTimer& retryTimer() const { return _retryTimer; }
    bool contentChecked() const { return _contentChecked; }
    const QList<HeadVersion>& retryList() const { return _retryList; }
    // The devices the queued retries keep wanted.
    Set<PeerKey> retryLeasePeers() const;
    PeerHead* peerHead(const PeerKey& peer) const;
    std::size_t peerHeadCount() const { return _peerHeads.size(); }
    ProjectContentDownloader& contentDownloader() { return _downloader; }
    ProjectMetaDownloader& metaDownloader() { return _metaDownloader; }

public slots:
    void onProjDescStateChanged();
    void onAvailableOfflinePathsChanged();
    void peerConnected(const PeerKey& peer, const QUrl& address);
    void peerDisconnected(const PeerKey& peer);

private:
    void addPeerHead(const PeerKey& peer);
    void addErrorEvent(const Exception& e, const QString& frame);
    bool activeOrJoining() const;
    // Queues runContentCheck unless this run's check started or is queued.
    void scheduleContentCheck();
    // Starts the check of the store's content when the project is ready
    // for it, a member is connected and no head download runs.
    void runContentCheck();
    // The connected active members of the version, this device left out.
    List<PeerKey> connectedMembers(const ProjectVersionPtr& version) const;
    // Holds one lease on each device that reported a queued head (this
    // device left out) and none on any other.
    void updateRetryLeases();

    ProjectDescriptor& _projectDescriptor;
    RPC::Hub& _hub;
    ContentDownloader& _contentDownloader;
    PylvanEventLog& _eventLog;
    ProjectContentDownloader _downloader;
    ProjectMetaDownloader _metaDownloader;
    std::map<PeerKey, std::unique_ptr<PeerHead>> _peerHeads;
    QTimer _retryTimer;
    QList<HeadVersion> _retryList;
    std::map<PeerKey, Packet::Lease> _retryLeases;
    // The wait of the next retry pass that a failure starts: the first
    // wait after a success (and at first), doubled by every pass started
    // since.
    int _nextRetryMs = firstRetryMs;
    // Whether a pass of fillMissingPeerHeads is queued.
    bool _fillScheduled = false;
    // Whether this run's check of the content store started (or succeeded),
    // whether one is queued, and the timer of a failed check's next try.
    bool _contentChecked = false;
    bool _contentCheckScheduled = false;
    QTimer _contentCheckTimer;
    int _contentCheckFailures = 0;
    Watcher::Bag<ProjectSyncer> _watchers{this};
};
