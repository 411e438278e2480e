#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Util/Watcher.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QTimer>
#include <QVector>

#include <optional>

class ProjectDescriptor;
class ProjectMetaDownloader;
class ProjectSyncer;
class PylvanEventLog;

namespace RPC {
class Hub;
}

// Keeps one project in step with one remote device: pushes this device's
// head state to it ("HeadUpdated"), pulls its head state ("GetHeadState"),
// takes the head states it pushes, records its device head, hands the heads
// of third devices to the project's syncer, keeps the project's persistent
// storage peers, starts a metadata pull when the peer holds versions this
// device lacks and then tells the syncer which head versions to download.
// A terminated member the peer reports is applied to the project's heads.
//
//   PeerHead head(peer, descriptor, hub, eventLog, metaDownloader, syncer, &syncer);
//   head.syncHeadState(true);   // push (and pull when the peer is ahead)
//
// Pushes and pulls happen when something changes or the peer is met (an
// Active project pushes its head state once then), never periodically; the
// two single-shot timers only retry failures, doubling their interval within
// 1 s to 1 h, and a success sets them back to 1 s. A failed metadata pull and
// a failed head-state pull each keep their retry, whichever fails first: the
// pull timer asks again for both, and it is set back only once neither waits.
// A head state naming the head whose metadata pull failed starts that pull
// again at once. A push or pull that found the peer unreachable (a head made
// for a device whose disconnection overtook its push) runs once the syncer
// reports the peer connected.
//
// Lives on the "Synchronization client" thread with its syncer, which owns
// it; the descriptor and the project are called directly from there.
class PeerHead : public QObject {
    Q_OBJECT

public:
    // One version id of a device head, rated against this device's heads.
    struct PeerHeadVersion {
        PeerKey peer;
        QByteArray versionId;
        Project::ProjectHeadState state = Project::Undetermined;
        ProjectVersionPtr version;
    };

    // The latest metadata pull started for the peer, and whether it failed
    // (or was cancelled).
    struct PendingMeta {
        DeviceHead head;
        QFuture<void> future;
        bool failed = false;
    };

    static constexpr int initialRetryMs = 1000;
    static constexpr int maximumRetryMs = 60 * 60 * 1000;

    PeerHead(const PeerKey& peer, ProjectDescriptor& descriptor, RPC::Hub& hub, PylvanEventLog& eventLog,
             ProjectMetaDownloader& metaDownloader, ProjectSyncer& syncer, QObject* parent = nullptr);
    ~PeerHead() override;

    const PeerKey& peer() const { return _peer; }

    // Applies a head state, pulled or pushed. Throws RuntimeException.
    void processHeadState(const HeadState& state);
    // A head state the peer pushed.
    void receivedHeadState(const HeadState& state);
    // The peer's own device head. Throws RuntimeException "DeviceHead doesn't
    // belong to PeerHead." for another device's and what recording it throws.
    void receivedDeviceHead(const DeviceHead& head);
    // A terminated member the peer reports. Throws RuntimeException.
    void processTerminatedMember(const AccessControlListMember& member);
    // Schedules the next pull with back-off: with a head, that pull repeats
    // its metadata pull; without, it asks for the head state again. The two
    // are kept apart, so that neither failure drops the other's retry.
    void retryPull(const std::optional<DeviceHead>& head);

    // The peer has a session again while this head lives: a push or pull
    // that found it unreachable runs now.
    void peerConnected();

    // The head's version ids rated (and, with loadVersions, loaded).
    QVector<PeerHeadVersion> headVersions(const DeviceHead& head, bool loadVersions) const;
    // The same for the peer's recorded device head, loaded.
    QVector<PeerHeadVersion> headVersions() const;

    // For tests: the timers (checked by interval, fired by calling the
    // slots) and the pull state.
    const QTimer& pushTimer() const { return _pushTimer; }
    const QTimer& pullTimer() const { return _pullTimer; }
    const std::optional<DeviceHead>& retryHead() const { return _retryHead; }
    bool retryHeadState() const { return _retryHeadState; }
    const std::optional<PendingMeta>& pendingMeta() const { return _pendingMeta; }

    // The interval after one more failure: twice the current one within
    // [1000, 3600000] ms.
    static int backedOff(int currentMs);

public slots:
    // The pull, and the pull timer's slot: repeats a failed metadata pull
    // and asks for the head state when that failed or no metadata pull
    // waits for a retry.
    void pullHeadState();
    void onProjDescStateChanged();
    void headUpdated();
    // Decides whether to push (when asked or when the peer is behind) and
    // whether to pull (when the peer holds what this device lacks).
    void syncHeadState(bool push);
    void pushHeadState();
    void pullMeta(const DeviceHead& head);

private:
    bool peerOffersSync() const;
    void connectProject();
    void pushFailed(const Exception& e);
    // A pull succeeded: the pull timer stops and goes back to 1 s once no
    // failed pull waits for its retry.
    void pullSucceeded();
    void addErrorEvent(const Exception& e, const QString& frame);
    bool isOwnKey(const PublicKey& key) const;

    PeerKey _peer;
    ProjectDescriptor& _projectDescriptor;
    RPC::Hub& _hub;
    PylvanEventLog& _eventLog;
    ProjectMetaDownloader& _metaDownloader;
    ProjectSyncer& _syncer;
    Watcher::Bag<PeerHead> _watchers{this};
    std::optional<PendingMeta> _pendingMeta;
    QTimer _pullTimer;
    // The failed pulls the pull timer asks again: the metadata pull of this
    // head, and the head state.
    std::optional<DeviceHead> _retryHead;
    bool _retryHeadState = false;
    // A push, a pull that found the peer unreachable.
    bool _pushWaitsForPeer = false;
    bool _pullWaitsForPeer = false;
    QTimer _pushTimer;
};
