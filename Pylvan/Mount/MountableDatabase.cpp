/*
 * Keeps the set of project mounts in step with the project database and turns top-level directory
 * operations into operations on projects. Load and state-change signals lead to mountProject or
 * unmountProject, which record a mount in _mountedProjects (project uuid to mount name) beside the
 * name-to-child map inherited from MountableGroup; the two have to change together. Naming and
 * mounting are separate steps: setMountName stores a free name in the descriptor, then
 * mountProject reads it back and adds or moves the child. Paths of more than one component go on
 * to the group, which forwards them to the child.
 */
#include "Pylvan/Mount/MountableDatabase.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableHistory.h"
#include "Pylvan/Mount/MountableProject.h"
#include "Pylvan/Mount/MountableTrash.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Realm/DatabaseInterface.h"
#include "Pylvan/Realm/Realm.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QSet>
#include <QThread>

#include <unistd.h>

namespace {

// A path of one component: "/" and a name.
bool isRootTopLevel(const QString& path)
{
    // "/Notes" gives 0 and matches, "/Notes/plan.txt" gives 6 and does not. "/" alone gives 0 as
    // well, and a string without a slash gives -1.
    return path.lastIndexOf(QLatin1Char('/')) == 0;
}

} // namespace

MountableDatabase::MountableDatabase(const QString& name, ProjectDatabase& projectDatabase,
                                     Realm::DatabaseInterface& realmDatabase, Settings& settings,
                                     PylvanEventLog& eventLog, QObject* parent)
    : MountableGroup(name, parent)
    , _projectDatabase(projectDatabase)
    , _realmDatabase(realmDatabase)
    , _settings(settings)
    , _eventLog(eventLog)
{
    // A type carried by a queued signal must be known to Qt's meta-type system under its name. The
    // static makes the registration run once per process, however many roots are built.
    static const int fileType = qRegisterMetaType<std::shared_ptr<const File>>("std::shared_ptr<const File>");
    Q_UNUSED(fileType)
    MountableHistory::enable(_settings.value(QStringLiteral("MountedHistory"), false).toBool());
    // The key is tested first so that the notice is logged just for a setting that is present;
    // without it the member keeps its default of false.
    if (_settings.contains(QStringLiteral("CreateProjectByMkdir"))) {
        _createProjectByMkdir = _settings.value(QStringLiteral("CreateProjectByMkdir"), false).toBool();
        LOG_NOTICE("Setting found for creating project by mkdir(): {_createProjectByMkdir}", _createProjectByMkdir);
    }
    (void)addMountable(trashName(), qunique_ptr<Mountable>(new MountableTrash(trashName(), nullptr)));
    // The database may have finished loading before this object exists, in which case its signal
    // would be missed. So a loaded database is mounted at once and the signal is awaited just for
    // an unloaded one.
    if (_projectDatabase.isLoaded())
        onProjectDatabaseLoaded();
    else
        connect(&_projectDatabase, &ProjectDatabase::projectsLoaded, this, &MountableDatabase::onProjectDatabaseLoaded);
    // Changes reported before the load is complete are dropped by projectStateChange;
    // onProjectDatabaseLoaded picks those projects up afterwards.
    connect(&_projectDatabase, &ProjectDatabase::projectStateChange, this, &MountableDatabase::projectStateChange);
}

MountableDatabase::~MountableDatabase()
{
    // Comes first, so that no state change can mount a project while the mounts are being taken
    // down.
    disconnect(&_projectDatabase, nullptr, this, nullptr);
    // The mounts go now, not later: a project view's last flush needs its
    // project, which the database destroyed after the root still holds.
    std::vector<Mountable*> children;
    {
        // Under the group's lock the children are merely detached: release leaves null owners
        // behind, so clearing the map destroys nothing. The handles hold raw pointers to the
        // children and go with them. The base class destructor then finds both maps empty.
        QMutexLocker locker(&_mutex);
        _handles.clear();
        for (auto& entry : _mountables)
            children.push_back(entry.second.release());
        _mountables.clear();
    }
    for (Mountable* child : children) {
        // A QObject has to be destroyed in the thread it lives in. For a child of another thread
        // deleteLater posts the deletion to that thread's event loop.
        if (child && child->thread() == QThread::currentThread())
            delete child;
        else if (child)
            child->deleteLater();
    }
}

QString MountableDatabase::trashName()
{
    static const QString name = QStringLiteral(".Trash-%1").arg(quint64(getuid()));
    return name;
}

void MountableDatabase::onProjectDatabaseLoaded()
{
    // Taken by reference because mounting can store a new mount name in the descriptor.
    for (ProjectDescriptor& descriptor : _projectDatabase.projectDescriptors()) {
        const ProjectDescriptor::State state = descriptor.state();
        if (state != ProjectDescriptor::Active && state != ProjectDescriptor::Kicked)
            continue;
        // A project that cannot be decrypted yet is passed over here; a later state change gets
        // another chance to mount it.
        const QSharedPointer<Project> project = descriptor.project();
        if (!project || !project->isDecryptable())
            continue;
        (void)mountProject(descriptor);
    }
}

void MountableDatabase::projectStateChange(ProjectDescriptor* projectDescriptor, bool)
{
    if (!projectDescriptor || !_projectDatabase.isLoaded())
        return;
    const ProjectDescriptor::State state = projectDescriptor->state();
    const QByteArray uuid = projectDescriptor->projectUuid();
    // Any state other than Active or Kicked ends the mount. A change between these two leaves an
    // existing mount untouched.
    if (state != ProjectDescriptor::Active && state != ProjectDescriptor::Kicked) {
        if (_mountedProjects.contains(uuid))
            unmountProject(uuid);
        return;
    }
    if (_mountedProjects.contains(uuid))
        return;
    const QSharedPointer<Project> project = projectDescriptor->project();
    if (project && project->isDecryptable())
        (void)mountProject(*projectDescriptor);
}

QString MountableDatabase::mountName(const ProjectDescriptor& projectDescriptor) const
{
    // A failure to read becomes an empty name, which mountProject refuses, so the exception does
    // not reach the signal handlers.
    try {
        return projectDescriptor.mountName();
    } catch (const RuntimeException& e) {
        LOG_ERROR("Could not read the mount name.", e.message());
        return QString();
    }
}

bool MountableDatabase::mountProject(ProjectDescriptor& projectDescriptor)
{
    QString name = mountName(projectDescriptor);
    // INVARIANT_FAILED is given the condition that must not hold and is true when it does.
    if (INVARIANT_FAILED(name.isEmpty()))
        return false;
    const QByteArray uuid = projectDescriptor.projectUuid();
    const auto mounted = _mountedProjects.constFind(uuid);
    if (mounted != _mountedProjects.constEnd() && mounted.value() == name) {
        LOG_WARNING("Trying to mount project as {name}, but it's already mounted with that name.", name);
        return true;
    }
    // The trash's name is taken as well: a project called like it is
    // mounted under a numbered variant.
    const QList<QByteArray> users = _mountedProjects.keys(name);
    if (name == trashName() || (!users.isEmpty() && !(users.size() == 1 && users.first() == uuid))) {
        (void)setMountName(projectDescriptor, name);
        name = mountName(projectDescriptor);
    }
    // The result of setMountName was not checked, so the name read back may still be the clashing
    // one. Another project holding it ends the attempt here, before either map is changed.
    for (const QByteArray& user : _mountedProjects.keys(name)) {
        if (INVARIANT_FAILED(user != uuid))
            return false;
    }

    QMutexLocker locker(&_rootMutex);
    const bool mountedBefore = _mountedProjects.contains(uuid);
    bool done = false;
    if (mountedBefore) {
        // Moving keeps the existing view, so files open in it stay open: the group's handles point
        // to the child, not to its name.
        done = renameMountable(_mountedProjects.value(uuid), name);
    } else {
        try {
            // Read for each new view, so a changed setting takes effect for a project when it is
            // next mounted from scratch.
            const bool fileLock = _settings.value(QStringLiteral("FileLock"), false).toBool();
            qunique_ptr<MountableProject> view(new MountableProject(projectDescriptor, _eventLog, fileLock, nullptr));
            // Connected before the view is moved into its history wrapper, since view is null
            // after the move. The signal is passed straight on as this object's own.
            connect(view.get(), &MountableProject::renameProjectRequest, this,
                    &MountableDatabase::renameProjectRequest);
            qunique_ptr<Mountable> wrapper(new MountableHistory(std::move(view), nullptr));
            done = addMountable(name, std::move(wrapper));
        } catch (const RuntimeException& e) {
            LOG_ERROR("Failed to mount project.", e.message(), name);
            done = false;
        }
    }
    // _mountedProjects is not touched on failure, so a project whose move failed is still recorded
    // under its old name.
    if (!done) {
        LOG_BUG("Could not mount project.", name);
        return false;
    }
    // Replaces the old name when the project was mounted before, since the map has one entry per
    // uuid.
    _mountedProjects.insert(uuid, name);
    // Released before the signal, so that directly connected slots do not run inside this lock.
    locker.unlock();
    if (mountedBefore)
        emit mountRenamed(std::ref(projectDescriptor));
    return true;
}

void MountableDatabase::unmountProject(const QByteArray& projectUuid)
{
    QMutexLocker locker(&_rootMutex);
    const auto mounted = _mountedProjects.find(projectUuid);
    if (mounted == _mountedProjects.end())
        return;
    // The entry is erased after this call because its value names the child to remove.
    // removeMountable also forgets the child's open handles.
    qunique_ptr<Mountable> child = removeMountable(mounted.value());
    _mountedProjects.erase(mounted);
    // Deleted now rather than later: the project view refers to the
    // descriptor, which may be gone by the time a deferred delete runs.
    Mountable* const released = child.release();
    if (released && released->thread() == QThread::currentThread())
        delete released;
    else if (released)
        released->deleteLater();
}

bool MountableDatabase::setMountName(ProjectDescriptor& projectDescriptor, const QString& name)
{
    QMutexLocker locker(&_rootMutex);
    if (INVARIANT_FAILED(name.isEmpty()))
        return false;
    // Only names of mounted projects count. A project that is not mounted may have the same name
    // stored; the clash is settled when it gets mounted. The project's own current name is left
    // out, so it can keep it.
    QSet<QString> taken;
    taken.insert(trashName());
    for (auto it = _mountedProjects.cbegin(); it != _mountedProjects.cend(); ++it) {
        if (it.key() != projectDescriptor.projectUuid())
            taken.insert(it.value());
    }
    QString chosen = name;
    // The number is put after the original name each time, not after the last attempt: with
    // "Notes" and "Notes (2)" taken, the result is "Notes (3)".
    for (int number = 2; taken.contains(chosen); ++number)
        chosen = name + QStringLiteral(" (%1)").arg(number);
    return projectDescriptor.setMountName(chosen);
}

bool MountableDatabase::setProjectMountName(ProjectDescriptor& projectDescriptor, const QString& name)
{
    // When the name cannot be stored, the mount stays where it is.
    if (!setMountName(projectDescriptor, name))
        return false;
    return mountProject(projectDescriptor);
}

QByteArray MountableDatabase::projectAtMount(const QString& name) const
{
    QMutexLocker locker(&_rootMutex);
    const QList<QByteArray> users = _mountedProjects.keys(name);
    return users.isEmpty() ? QByteArray() : users.first();
}

bool MountableDatabase::projectIsMounted(const QByteArray& projectUuid) const
{
    QMutexLocker locker(&_rootMutex);
    return _mountedProjects.contains(projectUuid);
}

QString MountableDatabase::projectMountName(const QByteArray& projectUuid) const
{
    QMutexLocker locker(&_rootMutex);
    return _mountedProjects.value(projectUuid);
}

Mountable* MountableDatabase::mountableByProjectUuid(const QByteArray& projectUuid) const
{
    const auto mounted = _mountedProjects.constFind(projectUuid);
    if (mounted == _mountedProjects.constEnd())
        return nullptr;
    // The path has one component, so the first half of the pair is the mount itself. The group
    // keeps ownership: the pointer must not be used after the project is unmounted.
    return selectMountable(QLatin1Char('/') + mounted.value()).first;
}

QList<QString> MountableDatabase::openFiles() const
{
    QMutexLocker locker(&_rootMutex);
    QList<QString> files;
    for (auto it = _mountedProjects.cbegin(); it != _mountedProjects.cend(); ++it) {
        // Mounts of projects are added as MountableHistory, so the cast fails only when the lookup
        // finds no child.
        if (const auto* history = qobject_cast<const MountableHistory*>(mountableByProjectUuid(it.key())))
            files.append(history->openFiles());
    }
    return files;
}

void MountableDatabase::enableHistory(bool on)
{
    _settings.setValue(QStringLiteral("MountedHistory"), on);
    MountableHistory::enable(on);
}

bool MountableDatabase::historyEnabled() const
{
    return MountableHistory::enabled();
}

void MountableDatabase::setReadOnly(bool readOnly)
{
    QMutexLocker locker(&_rootMutex);
    _readOnly = readOnly;
}

bool MountableDatabase::writable(const QString& path) const
{
    QMutexLocker locker(&_rootMutex);
    if (_readOnly)
        return false;
    if (path == QLatin1String("/") || isRootTopLevel(path))
        return true;
    return MountableGroup::writable(path);
}

bool MountableDatabase::mkdir(const QString& path)
{
    // A blocking queued call to the object's own thread would deadlock, hence the test. From
    // another thread the caller waits, which keeps the captured references valid, so it must not
    // hold a lock that this object's thread needs, such as _rootMutex.
    if (QThread::currentThread() != thread()) {
        bool result = false;
        QMetaObject::invokeMethod(
            this, [this, &path, &result] { result = mkdirHere(path); }, Qt::BlockingQueuedConnection);
        return result;
    }
    return mkdirHere(path);
}

bool MountableDatabase::mkdirHere(const QString& path)
{
    QMutexLocker locker(&_rootMutex);
    if (!Dir::isValidInternalPath(path)) {
        LOG_BUG("Path should start with a slash.", path);
        return false;
    }
    if (!isRootTopLevel(path))
        return MountableGroup::mkdir(path);
    // The request is only announced, so the caller is told false: no directory exists when this
    // returns.
    if (!_createProjectByMkdir) {
        emit startNewProjectRequest(path);
        return false;
    }
    const QString subPath = path.mid(1);
    // The new project gets the first realm and that realm's first persistent peer. Either stays an
    // empty optional when there is none, and the project is created all the same.
    std::optional<std::reference_wrapper<Realm::Realm>> realm;
    std::optional<Realm::PersistentPeer> peer;
    const QList<std::reference_wrapper<Realm::Realm>> realms = _realmDatabase.realms();
    if (!realms.isEmpty()) {
        realm = realms.first();
        const QList<Realm::PersistentPeer> peers = realm->get().persistentPeers();
        if (!peers.isEmpty())
            peer = peers.first();
    }
    try {
        (void)_projectDatabase.createProject(subPath, QString(), QString(), realm, peer);
    } catch (const RuntimeException& e) {
        _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__,
                  {{QStringLiteral("subPath"), subPath}});
        return false;
    }
    // Nothing is mounted here; that is left to projectStateChange.
    return true;
}

bool MountableDatabase::rename(const QString& oldPath, const QString& newPath)
{
    if (QThread::currentThread() != thread()) {
        bool result = false;
        QMetaObject::invokeMethod(
            this, [this, &oldPath, &newPath, &result] { result = renameHere(oldPath, newPath); },
            Qt::BlockingQueuedConnection);
        return result;
    }
    return renameHere(oldPath, newPath);
}

bool MountableDatabase::renameHere(const QString& oldPath, const QString& newPath)
{
    if (!Dir::isValidInternalPath(oldPath) || !Dir::isValidInternalPath(newPath))
        return false;
    const bool oldTop = isRootTopLevel(oldPath);
    const bool newTop = isRootTopLevel(newPath);
    // Both paths must name mounts or both must lie inside mounts: "/A" to "/B" and "/A/x" to
    // "/B/x" pass, "/A" to "/B/x" does not.
    if (oldTop != newTop) {
        LOG_ERROR("Cannot move a project into another project.", oldPath, newPath);
        return false;
    }
    if (!oldTop)
        return MountableGroup::rename(oldPath, newPath);

    const QString oldMountPoint = oldPath.mid(1);
    const QString newMountPoint = newPath.mid(1);
    // The trash has no entry in _mountedProjects, so an attempt to rename it ends here as well.
    const QByteArray uuid = projectAtMount(oldMountPoint);
    if (uuid.isEmpty()) {
        LOG_ERROR("Mount point does not exist.", oldMountPoint);
        return false;
    }
    ProjectDescriptor* descriptor = _projectDatabase.projectDescriptorByUuid(uuid);
    // Stricter than mounting: a Kicked project is visible in the tree but cannot be renamed
    // through it.
    if (!descriptor || descriptor->state() != ProjectDescriptor::Active)
        return false;
    const QSharedPointer<Project> project = descriptor->project();
    if (!project)
        return false;
    if (INVARIANT_FAILED(!project->isDecryptable()))
        return false;
    const ProjectVersionPtr head = project->headVersion();
    // Skipped when the project already bears the new name, so a rename that follows a change of
    // the project's name does not ask for it again. A missing head counts as a different name.
    if (!head || head->name().value_or(QString()) != newMountPoint)
        emit renameProjectRequest(std::ref(*descriptor), newMountPoint);
    (void)setMountName(*descriptor, newMountPoint);
    // Reads back what setMountName stored. With "B" held by another project, renaming "/A" to "/B"
    // moves the mount to "/B (2)" and still gives true.
    return mountProject(*descriptor);
}
