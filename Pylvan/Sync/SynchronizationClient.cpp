/*
 * Creates project syncers and passes head states and pull requests on to them. Loaded and added
 * projects reach createProjectSyncer through queued calls, so the map is filled on the client's
 * thread; receivedProjectHeadState and syncProjectWithPeerPriv post themselves there when called
 * elsewhere, then find the syncer by project uuid. Stopping takes two steps: stop() clears the
 * running flag and moves the syncers to a retired list under the mutex, and a queued call deletes
 * them. The destructor empties both lists itself, so a queued deletion that never runs leaks
 * nothing.
 */
#include "Pylvan/Sync/SynchronizationClient.h"

#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Sync/ProjectSyncer.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

namespace {

void registerSynchronizationClientMetaTypes()
{
    // A static local is initialized once, even with several threads constructing clients. Queued
    // calls copy their arguments by meta type, so the Q_ARG calls below fail at run time for a
    // type that is not registered under the name they use.
    static const bool registered = [] {
        qRegisterMetaType<PeerKey>("PeerKey");
        qRegisterMetaType<HeadState>("HeadState");
        qRegisterMetaType<const ProjectDescriptor*>("const ProjectDescriptor*");
        qRegisterMetaType<ProjectDescriptor*>("ProjectDescriptor*");
        qRegisterMetaType<QVector<ProjectDatabase::ProjectLoadState>>("QVector<ProjectLoadState>");
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

SynchronizationClient::SynchronizationClient(ProjectDatabase& projectDatabase, RPC::Hub& hub,
                                             const Settings& settings, PylvanEventLog& eventLog, QObject* parent)
    : QObject(parent)
    , _projectDatabase(projectDatabase)
    , _hub(hub)
    , _settings(settings)
    , _eventLog(eventLog)
    , _contentDownloader(hub, this, ContentDownloader::requestTimeoutFrom(settings))
{
    registerSynchronizationClientMetaTypes();
    connect(&_projectDatabase, &ProjectDatabase::projectsLoaded, this, &SynchronizationClient::projectDbLoaded,
            Qt::QueuedConnection);
    // The descriptor is guarded on the way to this thread: a project removed
    // before the call arrives gets no syncer.
    connect(
        &_projectDatabase, &ProjectDatabase::projectStateChange, this,
        [this](ProjectDescriptor* descriptor, bool added) {
            if (!added)
                return;
            // The direct connection makes this pointer while the signal is still being emitted,
            // when the descriptor exists. A raw pointer in the queued call could dangle; this one
            // turns null when the descriptor is deleted.
            const QPointer<ProjectDescriptor> guarded(descriptor);
            QMetaObject::invokeMethod(
                this,
                [this, guarded] {
                    if (guarded)
                        projectStateChange(guarded.data(), true);
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

SynchronizationClient::~SynchronizationClient()
{
    // The syncers use the content downloader: they go first, here, rather
    // than as children after the downloader is gone.
    std::map<QByteArray, ProjectSyncer*> syncers;
    std::vector<ProjectSyncer*> retired;
    {
        // Both lists are taken under the lock and deleted after it is released, so no syncer's
        // destructor runs with the mutex held.
        QMutexLocker lock(&_mutex);
        _running = false;
        syncers.swap(_syncers);
        retired.swap(_retired);
    }
    for (auto& entry : syncers)
        delete entry.second;
    for (ProjectSyncer* syncer : retired)
        delete syncer;
}

std::size_t SynchronizationClient::maxInFlight(ContentDownloader::FlowControlType type) const
{
    return _contentDownloader.maxInFlight(type);
}

void SynchronizationClient::setMaxInFlight(ContentDownloader::FlowControlType type, unsigned long count)
{
    _contentDownloader.setMaxInFlight(type, count);
}

std::size_t SynchronizationClient::inFlightCount(ContentDownloader::FlowControlType type) const
{
    return _contentDownloader.inFlightCount(type);
}

bool SynchronizationClient::isRunning() const
{
    QMutexLocker lock(&_mutex);
    return _running;
}

ProjectSyncer* SynchronizationClient::syncer(const QByteArray& projectUuid) const
{
    QMutexLocker lock(&_mutex);
    const auto it = _syncers.find(projectUuid);
    return it == _syncers.end() ? nullptr : it->second;
}

std::size_t SynchronizationClient::syncerCount() const
{
    QMutexLocker lock(&_mutex);
    return _syncers.size();
}

void SynchronizationClient::stop()
{
    {
        QMutexLocker lock(&_mutex);
        _running = false;
        // Moving the pointers instead of deleting them here lets stop() run on a thread the
        // syncers do not live on.
        for (auto& entry : _syncers)
            _retired.push_back(entry.second);
        _syncers.clear();
    }
    // Deleted on the client's thread; what is still there when the client
    // goes, its destructor deletes.
    QMetaObject::invokeMethod(this, &SynchronizationClient::deleteRetiredSyncers, Qt::QueuedConnection);
}

void SynchronizationClient::deleteRetiredSyncers()
{
    std::vector<ProjectSyncer*> retired;
    {
        // The swap hands each syncer to one deletion: a second queued call after two stop() calls
        // finds the list empty.
        QMutexLocker lock(&_mutex);
        retired.swap(_retired);
    }
    for (ProjectSyncer* syncer : retired)
        delete syncer;
}

void SynchronizationClient::projectDbLoaded()
{
    for (ProjectDescriptor& descriptor : _projectDatabase.projectDescriptors())
        createProjectSyncer(descriptor);
}

void SynchronizationClient::projectStateChange(ProjectDescriptor* descriptor, bool added)
{
    if (added && descriptor)
        createProjectSyncer(*descriptor);
}

void SynchronizationClient::createProjectSyncer(ProjectDescriptor& descriptor)
{
    // The syncer becomes a child of this object, and Qt requires a child to be created on its
    // parent's thread.
    if (INVARIANT_FAILED(thread() != QThread::currentThread()))
        return;
    QMutexLocker lock(&_mutex);
    const QByteArray uuid = descriptor.projectUuid();
    // Checked under the same lock as the insertion, so stop() cannot fall between them, and a
    // project that is both loaded and announced gets one syncer.
    if (!_running || _syncers.count(uuid))
        return;
    _syncers[uuid] = new ProjectSyncer(descriptor, _hub, _contentDownloader, _eventLog, _settings, this);
}

void SynchronizationClient::receivedProjectHeadState(const PeerKey& peer, const HeadState& state)
{
    if (thread() != QThread::currentThread()) {
        QMetaObject::invokeMethod(this, "receivedProjectHeadState", Qt::QueuedConnection, Q_ARG(PeerKey, peer),
                                  Q_ARG(HeadState, state));
        return;
    }
    ProjectDescriptor* descriptor =
        _projectDatabase.projectDescriptorByNetworkHash(peer, _hub.peerKey(), state.hashedUuid());
    if (!descriptor)
        return;
    // The lock stays held while the syncer handles the state. QMutex is not recursive, so nothing
    // called from there may come back on this thread into a method that locks, such as isRunning()
    // or syncer().
    QMutexLocker lock(&_mutex);
    const auto it = _syncers.find(descriptor->projectUuid());
    if (it != _syncers.end())
        it->second->receivedHeadState(peer, state);
}

void SynchronizationClient::syncProjectWithPeer(const PeerKey& peer, const ProjectDescriptor& descriptor)
{
    syncProjectWithPeerPriv(peer, &descriptor);
}

void SynchronizationClient::syncProjectWithPeerPriv(const PeerKey& peer, const ProjectDescriptor* descriptor)
{
    if (thread() != QThread::currentThread()) {
        QMetaObject::invokeMethod(this, "syncProjectWithPeerPriv", Qt::QueuedConnection, Q_ARG(PeerKey, peer),
                                  Q_ARG(const ProjectDescriptor*, descriptor));
        return;
    }
    if (!descriptor)
        return;
    QMutexLocker lock(&_mutex);
    const auto it = _syncers.find(descriptor->projectUuid());
    if (it != _syncers.end())
        it->second->pull(peer);
}
