#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QObject>
#include <QSet>

#include <memory>
#include <mutex>

class PersistentPeerKeys;
class ProjectDatabase;
class QTimer;

namespace Relay {
class WantedRouters;
}

// Tells the process's stream receive budget which peers are members rather
// than strangers: the devices that may synchronize a project held here (the
// active members of its access-control list), the peers the realm client
// keeps, and the routers this device wants. The project members are a set
// rebuilt on this object's thread when a project comes or changes its state,
// when its remote heads change (its list may have changed with them) and
// every 30 s, at most once a second; the budget's test, from any thread, takes a lock only to
// copy the set's pointer. The test is installed while the object lives; the
// key sets it reads besides must outlive it.
class ReceiveBudgetMembers : public QObject {
    Q_OBJECT
public:
    // Milliseconds between a change and the rebuild it causes.
    static constexpr int rebuildDelay = 1000;

    ReceiveBudgetMembers(ProjectDatabase& projects, PersistentPeerKeys& persistentPeers,
                         Relay::WantedRouters& routers, QObject* parent = nullptr);
    ~ReceiveBudgetMembers() override;

    bool isMember(const PeerKey& peer) const;
    // Reads the members of every active project now, once the projects are
    // loaded.
    void rebuild();

private:
    struct Keys {
        std::mutex mutex;
        std::shared_ptr<const QSet<PeerKey>> members = std::make_shared<const QSet<PeerKey>>();
    };

    ProjectDatabase& _projects;
    const std::shared_ptr<Keys> _keys;
    QTimer* _rebuild;
    bool _loaded = false;
};
