#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QObject>
#include <QSet>

#include <memory>
#include <mutex>

class PersistentPeerKeys;
class ProjectDatabase;
class ProjectDescriptor;
class QTimer;

namespace Relay {
class WantedRouters;
}

// Tells the process's stream receive budget which peers are members rather
// than strangers: the devices that may synchronize a project held here (the
// active members of its access-control list), the devices a project being
// joined downloads from (from the accept of its invitation on: the inviter,
// and once Joining the active members of the list in the join kit it took in
// this run, which is the list of the project's root version; not the other
// devices whose heads it holds: anyone can sign a head of its own key), the
// peers the realm client keeps, and the routers this device wants; with or
// without a realm.
// The project members are a set rebuilt on this object's thread: at once
// (on the next turn of its event loop) when a project comes, changes its
// state or an invitation, or when a project not yet active learns a head;
// a second after an active project's remote heads change (its list may have
// changed with them), and every 30 s. The budget's test, from any thread,
// takes a lock only to copy the set's pointer; a connection asks it when it
// is made, when it asks for more than it holds and at its checks, so a
// connection already open to an inviter counts as a member's by its next
// large frame. The test is installed while the object lives; the key sets
// it reads besides must outlive it.
class ReceiveBudgetMembers : public QObject {
    Q_OBJECT
public:
    // Milliseconds between a change of an active project's heads and the
    // rebuild it causes.
    static constexpr int rebuildDelay = 1000;

    ReceiveBudgetMembers(ProjectDatabase& projects, PersistentPeerKeys& persistentPeers,
                         Relay::WantedRouters& routers, QObject* parent = nullptr);
    ~ReceiveBudgetMembers() override;

    bool isMember(const PeerKey& peer) const;
    // Reads the members of every project now, once the projects are loaded.
    void rebuild();

    // The inviters of the project's accepted invitations, and for a project
    // being joined the active members of its join kit's list. Whether the
    // project is being joined: Joining, or an invitation accepted.
    static bool addJoinPeers(const ProjectDescriptor& descriptor, QSet<PeerKey>& members);

private:
    // Rebuilds when the project's invitations change (once per descriptor).
    void watch(ProjectDescriptor& descriptor);
    void rebuildSoon();
    // Rebuilds within that many milliseconds (sooner if already due).
    void schedule(int delayMs);
    struct Keys {
        std::mutex mutex;
        std::shared_ptr<const QSet<PeerKey>> members = std::make_shared<const QSet<PeerKey>>();
    };

    ProjectDatabase& _projects;
    const std::shared_ptr<Keys> _keys;
    QTimer* _rebuild;
    bool _loaded = false;
    // A project was being joined at the last rebuild.
    bool _joining = false;
};
