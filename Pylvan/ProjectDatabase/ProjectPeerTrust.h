#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QObject>
#include <QSet>

#include <memory>
#include <mutex>

class ProjectDatabase;
class ProjectDescriptor;
class QTimer;
class TrustedPeers;

// Gives the hub's trusted peers the daemon's own reasons to keep a device
// connected: the active members of every project held here (its access
// control list), and for a project not yet active the devices a join
// downloads from, as the receive budget counts them (the inviters of the
// invitations accepted here, and while Joining the members the join kit's
// list names). A device that only pushed its certificate or an invitation,
// by any way, is none of these.
//
// The set is rebuilt on this object's thread: at once (on the next turn of
// its event loop) when a project comes, changes its state or an
// invitation; a second after a project's heads change, and every 30 s (a
// list changed by this device's own versions signals nothing). The trusted
// peers hear of a rebuild only when the set changed. Their test, from any
// thread, takes a lock only to copy the set's pointer. The test is
// installed while this object lives.
class ProjectPeerTrust : public QObject {
    Q_OBJECT
public:
    // Milliseconds between a change of a project's heads and the rebuild.
    static constexpr int rebuildDelay = 1000;
    // Milliseconds between rebuilds without a signal.
    static constexpr int refreshInterval = 30000;

    ProjectPeerTrust(ProjectDatabase& projects, TrustedPeers& trusted, QObject* parent = nullptr);
    ~ProjectPeerTrust() override;

    bool contains(const PeerKey& peer) const;
    // Reads every project now, once the projects are loaded.
    void rebuild();

private:
    struct Keys {
        std::mutex mutex;
        std::shared_ptr<const QSet<PeerKey>> peers = std::make_shared<const QSet<PeerKey>>();
    };

    // Rebuilds when the project's invitations change (once per descriptor).
    void watch(ProjectDescriptor& descriptor);
    void rebuildSoon();
    // Rebuilds within that many milliseconds (sooner if already due).
    void schedule(int delayMs);
    static void addPeers(const ProjectDescriptor& descriptor, QSet<PeerKey>& peers);

    ProjectDatabase& _projects;
    TrustedPeers& _trusted;
    const std::shared_ptr<Keys> _keys;
    QTimer* _rebuild;
};
