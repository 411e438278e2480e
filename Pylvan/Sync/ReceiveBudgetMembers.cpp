#include "Pylvan/Sync/ReceiveBudgetMembers.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Wemba/Logging/Log.h"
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
    _rebuild->setInterval(rebuildDelay);
    connect(_rebuild, &QTimer::timeout, this, &ReceiveBudgetMembers::rebuild);
    // Queued: the database may signal from any thread, with its lock held.
    const auto later = [this] {
        if (!_rebuild->isActive())
            _rebuild->start();
    };
    connect(&projects, &ProjectDatabase::projectStateChange, this, later, Qt::QueuedConnection);
    connect(&projects, &ProjectDatabase::headUpdated, this, later, Qt::QueuedConnection);
    auto* refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, later);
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

void ReceiveBudgetMembers::rebuild()
{
    // Before the load the database answers nothing.
    if (!_loaded)
        return;
    auto members = std::make_shared<QSet<PeerKey>>();
    for (ProjectDescriptor& descriptor : _projects.projectDescriptors()) {
        if (descriptor.state() != ProjectDescriptor::Active)
            continue;
        const QSharedPointer<Project> project = descriptor.project();
        if (!project)
            continue;
        for (const PublicKey& key : project->accessControl().activeMemberPublicKeys())
            members->insert(PeerKey(key));
    }
    const int count = members->size();
    {
        std::lock_guard<std::mutex> lock(_keys->mutex);
        _keys->members = std::move(members);
    }
    LOG_DEBUG("The receive budget counts {count} devices as project members", count);
}
