/*
 * Lays a read-only tree of past versions over a project view by sorting each path into one of
 * three cases: the root, the history folder with its contents, or a plain project path. Paths
 * below the history folder go through mountableVersionByPath, which turns a folder name into a
 * cached version view and a path within it; the rest is forwarded to the project view. An open
 * records in _handles which view took the handle, and later reads, writes, truncations and closes
 * go by that table instead of the path. _mutex guards the table and the cache and is not
 * recursive, so code holding it must let go before calling mountableVersionByPath.
 */
#include "Pylvan/Mount/MountableHistory.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Mount/MountableProject.h"
#include "Pylvan/Mount/MountableVersion.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Util/Utilities.h"

#include <QMutexLocker>

namespace {

// The empty path and "/" name the project's root.
bool isHistoryMountRoot(const QString& path)
{
    return path.isEmpty() || path == QLatin1String("/");
}

// A path strictly inside the history folder.
bool isInsideHistoryFolder(const QString& path)
{
    // The trailing slash keeps a sibling such as "/.pylvanhistory2" out, and the history folder
    // itself too, while "/.pylvanhistory/" counts as inside, with an empty folder name.
    return path.startsWith(MountableHistory::historyFolderPath + QLatin1Char('/'));
}

} // namespace

const QString MountableHistory::historyFolderName = QStringLiteral(".pylvanhistory");
const QString MountableHistory::historyFolderPath = QStringLiteral("/.pylvanhistory");

bool MountableHistory::_historyEnabled = true;

bool isHistoryPath(const QString& path)
{
    return path == MountableHistory::historyFolderPath || isInsideHistoryFolder(path);
}

MountableHistory::MountableHistory(qunique_ptr<MountableProject> project, QObject* parent) : Mountable(parent)
{
    // The forwarding methods use _project without a null test, so the constructor must not finish
    // without one.
    if (!project)
        throw RuntimeException(QStringLiteral("Parent project is null."), {}, HERE);
    _project = std::move(project);
    _project->setParent(this);
    // Signals are chained to signals, so the project's paths go out unchanged: the project keeps
    // its place at the root of this view.
    connect(_project.get(), &Mountable::entryAdded, this, &Mountable::entryAdded);
    connect(_project.get(), &Mountable::entryRemoved, this, &Mountable::entryRemoved);
    connect(_project.get(), &Mountable::entryChanged, this, &Mountable::entryChanged);
    connect(_project.get(), &Mountable::pendingChanges, this, &Mountable::pendingChanges);
    if (const QSharedPointer<Project> projectObject = _project->project())
        connect(projectObject.data(), &Project::headUpdated, this, &MountableHistory::onHeadUpdated);
}

MountableHistory::~MountableHistory()
{
    QMutexLocker locker(&_mutex);
    // The hash owns the version views through raw pointers, so they are deleted here by hand.
    // _handles may still point at them and is cleared under the same lock; the project view is
    // released last, after the lock is dropped.
    qDeleteAll(_versionViews);
    _versionViews.clear();
    _handles.clear();
    locker.unlock();
    _project.reset();
}

void MountableHistory::enable(bool enabled)
{
    // Only the flag changes: no signal is emitted, and cached views and open handles stay as they
    // are.
    _historyEnabled = enabled;
}

bool MountableHistory::enabled()
{
    return _historyEnabled;
}

// Called on one object, yet it flips the switch shared by all MountableHistory objects.
void MountableHistory::enableHistory(bool enabled)
{
    enable(enabled);
}

// The name doubles as the lookup key: mountableVersionByPath finds a version by building this name
// again for each candidate and comparing, so a change of format changes which paths resolve. Time
// is written with dots because Windows forbids colons in file names. The format's trailing space
// separates time and id, and goes away together with an invalid time.
QString MountableHistory::folderNameFromVersion(const QSharedPointer<ProjectVersion>& version)
{
    const QDateTime time = version->timestamp();
    const QString when = time.isValid() ? time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss ")) : QString();
    return when + toBase64Url(version->versionId()).left(6);
}

// Takes no lock, which lets mountableVersionByPath call it while holding _mutex. Failures come
// back as an empty set, so callers see them as a project without versions: the history folder then
// reports 0 children.
Set<QSharedPointer<ProjectVersion>> MountableHistory::allVersions() const
{
    const QSharedPointer<Project> project = _project->project();
    if (!project) {
        LOG_ERROR("Parent project is nullptr.");
        return {};
    }
    try {
        const ProjectVersionPtr head = project->headVersion();
        if (!head) {
            LOG_ERROR("Parent project head version is nullptr.");
            return {};
        }
        Set<QSharedPointer<ProjectVersion>> versions = head->ancestors();
        versions.insert(head);
        return versions;
    } catch (const RuntimeException& e) {
        LOG_ERROR("Could not load all project versions.", e.message());
        return {};
    }
}

QPair<MountableVersion*, QString> MountableHistory::mountableVersionByPath(const QString& path) const
{
    const QString prefix = historyFolderPath + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return {nullptr, QString()};
    const QString rest = path.mid(prefix.size());
    const int slash = rest.indexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? rest : rest.left(slash);
    const QString within = slash < 0 ? QString() : rest.mid(slash);

    QMutexLocker locker(&_mutex);
    // A hit spares the walk over the version graph. Failed lookups are not stored, so an unknown
    // name walks the graph at every call.
    if (MountableVersion* view = _versionViews.value(folder))
        return {view, within};
    for (const QSharedPointer<ProjectVersion>& version : allVersions()) {
        // Should two versions share a name, the first one met in the set's order is served.
        if (folderNameFromVersion(version) != folder)
            continue;
        try {
            const QSharedPointer<Project> project = _project->project();
            if (!project)
                return {nullptr, QString()};
            Merkle::Reader reader = project->store().content(true).merkle().reader();
            // Built without a QObject parent, since the hash owns the view and the destructor
            // deletes it.
            auto* view = new MountableVersion(version, reader, nullptr);
            _versionViews.insert(folder, view);
            return {view, within};
        } catch (const RuntimeException& e) {
            _log->log(::Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
            return {nullptr, QString()};
        }
    }
    return {nullptr, QString()};
}

QList<QString> MountableHistory::openFiles() const
{
    QMutexLocker locker(&_mutex);
    return _project->openFiles();
}

void MountableHistory::onMount()
{
    _project->onMount();
}

void MountableHistory::onUnmount()
{
    _project->onUnmount();
}

QString MountableHistory::name() const
{
    return _project->name();
}

bool MountableHistory::setName(const QString& name)
{
    return _project->setName(name);
}

bool MountableHistory::flush()
{
    return _project->flush();
}

std::optional<Stat> MountableHistory::historyFolderStat() const
{
    Stat stat;
    stat.type = Stat::Dir;
    stat.size = 0;
    // Every call walks the version graph for this count; a head with four ancestors gives 5.
    // Listing the root pays for it as well.
    stat.childCount = qint32(allVersions().size());
    const QSharedPointer<Project> project = _project->project();
    const ProjectVersionPtr head = project ? project->headVersion() : ProjectVersionPtr();
    if (head)
        stat.modificationTime = head->timestamp();
    stat.writable = false;
    stat.special = true;
    return stat;
}

std::optional<Stat> MountableHistory::statEntry(const QString& path) const
{
    // With the switch off even ".pylvanhistory" is an ordinary name, looked up in the project like
    // any other.
    if (!_historyEnabled)
        return _project->statEntry(path);
    if (!_project->project()) {
        LOG_ERROR("Parent project is nullptr.");
        return std::nullopt;
    }
    if (isHistoryMountRoot(path)) {
        std::optional<Stat> stat = _project->statEntry(path);
        // Counts the history folder that listEntries appends to the root: a project with 3
        // top-level entries reports 4.
        if (stat)
            stat->childCount += 1;
        return stat;
    }
    if (path == historyFolderPath)
        return historyFolderStat();
    if (isInsideHistoryFolder(path)) {
        const QPair<MountableVersion*, QString> found = mountableVersionByPath(path);
        if (!found.first)
            return std::nullopt;
        return found.first->statEntry(found.second);
    }
    return _project->statEntry(path);
}

std::optional<Mountable::Listing> MountableHistory::listEntries(const QString& path) const
{
    if (!_historyEnabled)
        return _project->listEntries(path);
    if (!_project->project()) {
        LOG_ERROR("Parent project is nullptr.");
        return std::nullopt;
    }
    if (isHistoryMountRoot(path)) {
        std::optional<Listing> listing = _project->listEntries(path);
        if (!listing)
            return std::nullopt;
        const std::optional<Stat> history = historyFolderStat();
        if (history)
            listing->append(ListEntry(historyFolderName, *history));
        return listing;
    }
    if (path == historyFolderPath) {
        Listing listing;
        try {
            for (const QSharedPointer<ProjectVersion>& version : allVersions()) {
                Stat stat;
                stat.type = Stat::Dir;
                stat.size = 0;
                // The root is loaded for each version to count its entries. One version that fails
                // gives up the whole listing, so a caller gets either every version or nullopt,
                // never a part.
                const DirPtr root = version->root();
                if (!root)
                    throw RuntimeException(QStringLiteral("The version has no root directory."), {}, HERE);
                stat.childCount = qint32(root->entries().size());
                stat.modificationTime = version->timestamp();
                stat.writable = false;
                stat.special = false;
                listing.append(ListEntry(folderNameFromVersion(version), stat));
            }
        } catch (const RuntimeException& e) {
            LOG_ERROR("Failed to get version root dir.", e.message());
            return std::nullopt;
        }
        return listing;
    }
    if (isInsideHistoryFolder(path)) {
        const QPair<MountableVersion*, QString> found = mountableVersionByPath(path);
        if (!found.first)
            return std::nullopt;
        return found.first->listEntries(found.second);
    }
    return _project->listEntries(path);
}

bool MountableHistory::remove(const QString& path)
{
    if (_historyEnabled && isHistoryPath(path))
        return false;
    return _project->remove(path);
}

bool MountableHistory::mkdir(const QString& path)
{
    if (_historyEnabled && isHistoryPath(path))
        return false;
    return _project->mkdir(path);
}

bool MountableHistory::rename(const QString& oldPath, const QString& newPath)
{
    // Either end is enough to refuse: moving out would take an entry from a version, moving in
    // would add one.
    if (_historyEnabled && (isHistoryPath(oldPath) || isHistoryPath(newPath)))
        return false;
    return _project->rename(oldPath, newPath);
}

bool MountableHistory::copy(const QString& from, const QString& to)
{
    if (!_historyEnabled)
        return _project->copy(from, to);
    // Tested before the source, so copying from one version folder into another is refused as
    // well.
    if (isInsideHistoryFolder(to))
        return false;
    if (isInsideHistoryFolder(from)) {
        const QPair<MountableVersion*, QString> found = mountableVersionByPath(from);
        if (!found.first)
            return false;
        const EntryPtr entry = found.first->entryFromPath(found.second);
        if (!entry)
            return false;
        // Named after the target, as the tree keys it.
        const std::shared_ptr<Entry> restored = entry->copy();
        // The name is set on the copy, leaving the version's own entry as it was. For
        // "/docs/plan.txt" the last slash is at 5, so the name is "plan.txt"; without a slash,
        // lastIndexOf gives -1 and the whole string is taken.
        restored->name(to.mid(to.lastIndexOf(QLatin1Char('/')) + 1));
        return _project->updateEntry(to, restored);
    }
    return _project->copy(from, to);
}

bool MountableHistory::setModificationTime(const QString& path, quint64 time)
{
    if (_historyEnabled && isHistoryPath(path))
        return false;
    return _project->setModificationTime(path, time);
}

bool MountableHistory::mkfile(const QString& path, bool flag)
{
    if (_historyEnabled && isHistoryPath(path))
        return false;
    return _project->mkfile(path, flag);
}

bool MountableHistory::writable(const QString& path) const
{
    if (_historyEnabled && isHistoryPath(path))
        return false;
    return _project->writable(path);
}

bool MountableHistory::open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags)
{
    QMutexLocker locker(&_mutex);
    // Tested before a view is asked, so a repeated handle leaves the first opening untouched.
    if (_handles.count(handle) != 0) {
        LOG_ERROR("Handle already exists");
        return false;
    }
    if (_historyEnabled && path == historyFolderPath) {
        LOG_ERROR("We do not allow opening a historical folder as a file.", path);
        return false;
    }
    if (_historyEnabled && isInsideHistoryFolder(path)) {
        // mountableVersionByPath locks _mutex itself and would deadlock if it were still held
        // here. The view found stays valid across the gap because the cache drops views only in
        // the destructor.
        locker.unlock();
        const QPair<MountableVersion*, QString> found = mountableVersionByPath(path);
        locker.relock();
        if (!found.first) {
            LOG_ERROR("Project version not found for path.", path);
            return false;
        }
        const bool opened = found.first->open(found.second, handle, flags);
        // Registered only after the view has accepted it, so a failed open leaves nothing to
        // close.
        if (opened)
            _handles.emplace(handle, found.first);
        return opened;
    }
    const bool opened = _project->open(path, handle, flags);
    if (opened)
        _handles.emplace(handle, _project.get());
    return opened;
}

qint64 MountableHistory::read(const Mountable::FileHandle& handle, quint64 offset, quint64 length,
                              char* data) const
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end())
        throw RuntimeException(QStringLiteral("Handle not found for reading file in MountableHistory."), {}, HERE);
    // The table decides, not the switch, so a file opened from a version stays readable after the
    // history is hidden.
    return found->second->read(handle, offset, length, data);
}

qint64 MountableHistory::write(const Mountable::FileHandle& handle, quint64 offset, quint64 length,
                               const char* data)
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end())
        throw RuntimeException(QStringLiteral("Handle not found for writing file in MountableHistory."), {}, HERE);
    return found->second->write(handle, offset, length, data);
}

bool MountableHistory::truncate(const Mountable::FileHandle& handle, quint64 size)
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) {
        LOG_ERROR("Handle not found for truncating file in MountableHistory.");
        return false;
    }
    return found->second->truncate(handle, size);
}

bool MountableHistory::close(const Mountable::FileHandle& handle)
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) {
        LOG_ERROR("Handle not found for closing file in MountableHistory.");
        return false;
    }
    // The view is taken out first because erasing invalidates the iterator. The handle is gone
    // from the table even if the view's close then fails, so a second close ends in the branch
    // above.
    Mountable* holder = found->second;
    _handles.erase(found);
    return holder->close(handle);
}

void MountableHistory::onHeadUpdated()
{
    if (!_historyEnabled)
        return;
    const QSharedPointer<Project> project = _project->project();
    if (!project) {
        LOG_ERROR("Could not get project.");
        return;
    }
    const ProjectVersionPtr head = project->headVersion();
    // Uses the same naming function as the listing, so the announced path can be opened as it
    // stands. The signals go out without _mutex held, so a directly connected slot may call back
    // into this object.
    if (head)
        emit entryAdded(historyFolderPath + QLatin1Char('/') + folderNameFromVersion(head));
    emit entryChanged(historyFolderPath);
}
