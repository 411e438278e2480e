#include "Pylvan/ProjectDatabase/ProjectPeerTrust.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Sync/ReceiveBudgetMembers.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Networking/TrustedPeers.h"

#include <QTimer>

ProjectPeerTrust::ProjectPeerTrust(ProjectDatabase& projects, TrustedPeers& trusted, QObject* parent)
    : QObject(parent), _projects(projects), _trusted(trusted), _keys(std::make_shared<Keys>()),
      _rebuild(new QTimer(this))
{
    _rebuild->setSingleShot(true);
    connect(_rebuild, &QTimer::timeout, this, &ProjectPeerTrust::rebuild);
    // Queued: the database may signal from any thread, with its lock held.
    connect(
        &projects, &ProjectDatabase::projectStateChange, this, [this] { schedule(0); }, Qt::QueuedConnection);
    connect(
        &projects, &ProjectDatabase::headUpdated, this, [this] { schedule(rebuildDelay); }, Qt::QueuedConnection);
    connect(&projects, &ProjectDatabase::projectsLoaded, this, &ProjectPeerTrust::rebuild, Qt::QueuedConnection);
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, [this] { schedule(rebuildDelay); });
    refresh->start(refreshInterval);

    const std::shared_ptr<Keys> keys = _keys;
    _trusted.setTest([keys](const PeerKey& peer) {
        std::shared_ptr<const QSet<PeerKey>> peers;
        {
            std::lock_guard<std::mutex> lock(keys->mutex);
            peers = keys->peers;
        }
        return peers->contains(peer);
    });
    if (_projects.isLoaded())
        schedule(0);
}

ProjectPeerTrust::~ProjectPeerTrust()
{
    _trusted.setTest(nullptr);
}

bool ProjectPeerTrust::contains(const PeerKey& peer) const
{
    std::lock_guard<std::mutex> lock(_keys->mutex);
    return _keys->peers->contains(peer);
}

void ProjectPeerTrust::watch(ProjectDescriptor& descriptor)
{
    // An invitation received or accepted names its inviter before the
    // project changes its state.
    connect(&descriptor, &ProjectDescriptor::invitationChanged, this, &ProjectPeerTrust::rebuildSoon,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void ProjectPeerTrust::rebuildSoon()
{
    schedule(0);
}

void ProjectPeerTrust::schedule(int delayMs)
{
    if (_rebuild->isActive() && _rebuild->remainingTime() <= delayMs)
        return;
    _rebuild->start(delayMs);
}

void ProjectPeerTrust::addPeers(const ProjectDescriptor& descriptor, QSet<PeerKey>& peers)
{
    switch (descriptor.state()) {
    case ProjectDescriptor::Kicked:
    case ProjectDescriptor::Left:
    case ProjectDescriptor::Removing:
        return;
    case ProjectDescriptor::Active:
        if (const QSharedPointer<Project> project = descriptor.project()) {
            for (const PublicKey& key : project->accessControl().activeMemberPublicKeys())
                peers.insert(PeerKey(key));
        }
        return;
    case ProjectDescriptor::Idle:
    case ProjectDescriptor::Joining:
        // The devices a join downloads from, as the receive budget counts
        // them: the inviters of accepted invitations, and while Joining the
        // members the join kit's list names. An invitation only received is
        // the inviter's doing, and a head anyone can sign.
        ReceiveBudgetMembers::addJoinPeers(descriptor, peers);
        return;
    }
}

void ProjectPeerTrust::rebuild()
{
    _rebuild->stop();
    // Before the load the database answers nothing.
    if (!_projects.isLoaded())
        return;
    auto peers = std::make_shared<QSet<PeerKey>>();
    for (ProjectDescriptor& descriptor : _projects.projectDescriptors()) {
        watch(descriptor);
        addPeers(descriptor, *peers);
    }
    const LogValue::Number count{peers->size()};
    {
        std::lock_guard<std::mutex> lock(_keys->mutex);
        if (*_keys->peers == *peers)
            return;
        _keys->peers = std::move(peers);
    }
    LOG_DEBUG("The projects give {count} devices to keep connected", count);
    _trusted.notifyChanged();
}
