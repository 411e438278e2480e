#include "Pylvan/Sync/ReceiveBudgetMembers.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/ProjectDatabase/ProjectInvitation.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Networking/Stream/ReceiveBudget.h"

#include <QTimer>

namespace {

// Milliseconds between rebuilds without a signal: a list changed by this
// device's own versions (a member invited here) signals nothing here.
constexpr int refreshInterval = 30000;

} // namespace

ReceiveBudgetMembers::ReceiveBudgetMembers(ProjectDatabase& projects, PersistentPeerKeys& persistentPeers,
                                           Relay::WantedRouters& routers, QObject* parent)
    : QObject(parent), _projects(projects), _keys(std::make_shared<Keys>()), _rebuild(new QTimer(this))
{
    _rebuild->setSingleShot(true);
    connect(_rebuild, &QTimer::timeout, this, &ReceiveBudgetMembers::rebuild);
    // Queued: the database may signal from any thread, with its lock held.
    // The descriptors they name may be gone by then: only the rebuild reads
    // the registered ones.
    connect(
        &projects, &ProjectDatabase::projectStateChange, this,
        [this] {
            // A project came, or a join begins or ends.
            schedule(0);
        },
        Qt::QueuedConnection);
    connect(
        &projects, &ProjectDatabase::headUpdated, this,
        [this] {
            // A project being joined learns the devices it downloads from
            // with their heads; an active one's list changes seldom.
            schedule(_joining ? 0 : rebuildDelay);
        },
        Qt::QueuedConnection);
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, [this] { schedule(rebuildDelay); });
    refresh->start(refreshInterval);
    connect(
        &projects, &ProjectDatabase::projectsLoaded, this,
        [this] {
            _loaded = true;
            rebuild();
        },
        Qt::QueuedConnection);
    const std::shared_ptr<Keys> keys = _keys;
    Stream::ReceiveBudget::global().setMemberTest([keys, &persistentPeers, &routers](const PeerKey& peer) {
        std::shared_ptr<const QSet<PeerKey>> members;
        {
            std::lock_guard<std::mutex> lock(keys->mutex);
            members = keys->members;
        }
        return members->contains(peer) || persistentPeers.contains(peer) || routers.routers().contains(peer);
    });
}

ReceiveBudgetMembers::~ReceiveBudgetMembers()
{
    Stream::ReceiveBudget::global().setMemberTest(nullptr);
}

bool ReceiveBudgetMembers::isMember(const PeerKey& peer) const
{
    std::lock_guard<std::mutex> lock(_keys->mutex);
    return _keys->members->contains(peer);
}

void ReceiveBudgetMembers::watch(ProjectDescriptor& descriptor)
{
    // An accepted invitation makes its inviter a member before the project
    // changes its state: the join kit and the first downloads come from it.
    connect(&descriptor, &ProjectDescriptor::invitationChanged, this, &ReceiveBudgetMembers::rebuildSoon,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void ReceiveBudgetMembers::rebuildSoon()
{
    schedule(0);
}

void ReceiveBudgetMembers::schedule(int delayMs)
{
    if (_rebuild->isActive() && _rebuild->remainingTime() <= delayMs)
        return;
    _rebuild->start(delayMs);
}

bool ReceiveBudgetMembers::addJoinPeers(const ProjectDescriptor& descriptor, QSet<PeerKey>& members)
{
    bool accepted = false;
    for (const ProjectInvitation& invitation : descriptor.invitations()) {
        if (!invitation.isAccepted() || invitation.isTerminated())
            continue;
        accepted = true;
        try {
            members.insert(invitation.inviter());
        } catch (const RuntimeException&) {
            // An invitation that names no inviter adds nobody.
        }
    }
    if (descriptor.state() != ProjectDescriptor::Joining)
        return accepted;
    // The members the join kit's list names, which the inviter vouched for.
    // Not every device whose head the project holds: anyone can sign a head
    // of a key of its own, and a former member could hand over many.
    if (const std::shared_ptr<const AccessControl> list = descriptor.joinAccessControl()) {
        for (const PublicKey& key : list->activeMemberPublicKeys())
            members.insert(PeerKey(key));
    }
    return true;
}

void ReceiveBudgetMembers::rebuild()
{
    _rebuild->stop();
    // Before the load the database answers nothing.
    if (!_loaded)
        return;
    auto members = std::make_shared<QSet<PeerKey>>();
    bool joining = false;
    for (ProjectDescriptor& descriptor : _projects.projectDescriptors()) {
        watch(descriptor);
        switch (descriptor.state()) {
        case ProjectDescriptor::Active:
            if (const QSharedPointer<Project> project = descriptor.project()) {
                for (const PublicKey& key : project->accessControl().activeMemberPublicKeys())
                    members->insert(PeerKey(key));
            }
            break;
        case ProjectDescriptor::Idle:
        case ProjectDescriptor::Joining:
            joining = addJoinPeers(descriptor, *members) || joining;
            break;
        case ProjectDescriptor::Kicked:
        case ProjectDescriptor::Left:
        case ProjectDescriptor::Removing:
            break;
        }
    }
    _joining = joining;
    const LogValue::Number count{members->size()};
    {
        std::lock_guard<std::mutex> lock(_keys->mutex);
        _keys->members = std::move(members);
    }
    LOG_DEBUG("The receive budget counts {count} devices as project members", count);
    // Connections of devices named now whose frames wait as a stranger's
    // move among the members' at once, not only at their grant.
    Stream::ReceiveBudget::global().reclassifyWaiting();
}
