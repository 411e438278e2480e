/*
 * Joins several views into one tree by giving each a name as the first path component and handing
 * the rest of the path to the view. _mountables owns the children by name; _handles maps an open
 * file's number to the child that opened it, so later reads and writes need no path. _mutex guards
 * both maps. Path operations look up the child under the lock and call it after letting go, while
 * handle operations keep the lock during the child's call. Signals of the children come back
 * through queued connections and are sent on with the child's name in front.
 */
#include "Pylvan/Mount/MountableGroup.h"

#include "Pylvan/Model/Dir.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDateTime>
#include <QMutexLocker>

namespace {

// A path whose last "/" is its first character: a child's own folder.
bool isGroupTopLevel(const QString& path)
{
    return path.lastIndexOf(QLatin1Char('/')) == 0;
}

} // namespace

MountableGroup::MountableGroup(const QString& name, QObject* parent) : Mountable(parent), _name(name)
{
    // Together with setName, which refuses an empty name, this keeps _name from ever being empty.
    if (_name.isEmpty()) {
        LOG_BUG("Mountable group initialized with empty name, setting name to \"MountableGroup.default\"");
        _name = QStringLiteral("MountableGroup.default");
    }
}

MountableGroup::~MountableGroup()
{
    QMutexLocker locker(&_mutex);
    // The handles hold plain pointers to the children, so they are dropped before the owners.
    _handles.clear();
    _mountables.clear();
}

// Splits a path at its second slash; the caller holds _mutex. "/Notes/plan.txt" has that slash at
// 6, giving the child "Notes" and the rest "/plan.txt". "/Notes" has none, so the rest is empty,
// which names the child's root. An unknown name gives a null pointer, which callers turn into
// their own refusal.
QPair<Mountable*, QString> MountableGroup::selectMountableLocked(const QString& path) const
{
    if (INVARIANT_FAILED(path.startsWith(QLatin1String("/")) == false))
        return {nullptr, QString()};
    const int next = path.indexOf(QLatin1Char('/'), 1);
    const QString name = next < 0 ? path.mid(1) : path.mid(1, next - 1);
    const QString rest = next < 0 ? QString() : path.mid(next);
    const auto iter = _mountables.find(name);
    if (iter == _mountables.end())
        return {nullptr, QString()};
    if (!iter->second) {
        LOG_ERROR("Mountable {iter->first} is null.", iter->first);
        return {nullptr, QString()};
    }
    return {iter->second.get(), rest};
}

QPair<Mountable*, QString> MountableGroup::selectMountable(const QString& path) const
{
    // The lock ends with this call, while the returned pointer is still owned by the group. It may
    // be used only as long as the child stays in the group.
    QMutexLocker locker(&_mutex);
    return selectMountableLocked(path);
}

QString MountableGroup::mountedPathLocked(const Mountable* mountable) const
{
    // The map is keyed by name, so finding a child by its address takes a walk through all
    // entries.
    for (const auto& [name, child] : _mountables) {
        if (child.get() == mountable)
            return name;
    }
    LOG_ERROR("Mountable is not part of this mountable group.");
    return QString();
}

QString MountableGroup::getMountedPath(const Mountable* mountable) const
{
    if (!mountable) {
        LOG_ERROR("Mountable is null.");
        return QString();
    }
    QMutexLocker locker(&_mutex);
    return mountedPathLocked(mountable);
}

bool MountableGroup::addMountable(const QString& name, qunique_ptr<Mountable> mountable)
{
    {
        QMutexLocker locker(&_mutex);
        // On a clash the existing child stays, and the rejected one is given up with the parameter
        // that owns it.
        if (_mountables.count(name) != 0) {
            LOG_ERROR("Could not add mountable {name} to MountableGroup {_name}: Already exists", name, _name);
            return false;
        }
        // A null child is accepted and occupies its name, which is why the other methods test the
        // pointer as well as the entry.
        if (mountable) {
            // Queued, so a signal that a child emits during a call made under _mutex is handled
            // later from the event loop of the group's thread, not in the middle of that call.
            connect(mountable.get(), &Mountable::entryAdded, this, &MountableGroup::onEntryAdded,
                    Qt::QueuedConnection);
            connect(mountable.get(), &Mountable::entryRemoved, this, &MountableGroup::onEntryRemoved,
                    Qt::QueuedConnection);
            connect(mountable.get(), &Mountable::entryChanged, this, &MountableGroup::onEntryChanged,
                    Qt::QueuedConnection);
            connect(mountable.get(), &Mountable::pendingChanges, this, &Mountable::pendingChanges,
                    Qt::QueuedConnection);
        }
        _mountables.emplace(name, std::move(mountable));
    }
    // Emitted after the lock is released, so directly connected slots can call the group. The path
    // is the bare name, without a leading slash.
    emit entryAdded(name);
    return true;
}

qunique_ptr<Mountable> MountableGroup::removeMountable(const QString& name)
{
    // Ownership passes to the caller, who decides when and in which thread the child is destroyed.
    // Null means that there was no such name or that the entry itself was null.
    qunique_ptr<Mountable> child;
    {
        QMutexLocker locker(&_mutex);
        const auto iter = _mountables.find(name);
        if (iter == _mountables.end()) {
            LOG_ERROR("No such mountable: {name}", name);
            return nullptr;
        }
        child = std::move(iter->second);
        // Without this, handles would keep pointing to a child the group no longer owns.
        // Afterwards a read or write with such a number throws, and truncate or close gives false.
        for (auto it = _handles.begin(); it != _handles.end();) {
            if (it->second == child.get())
                it = _handles.erase(it);
            else
                ++it;
        }
        _mountables.erase(iter);
        if (child)
            disconnect(child.get(), nullptr, this, nullptr);
    }
    emit entryRemoved(name);
    return child;
}

bool MountableGroup::renameMountable(const QString& name, const QString& newName)
{
    {
        QMutexLocker locker(&_mutex);
        const auto iter = _mountables.find(name);
        if (iter == _mountables.end()) {
            LOG_ERROR("Could not find mountable {name} in MountableGroup {_name}.", name, _name);
            return false;
        }
        // This also refuses a new name equal to the old one, since the child itself then occupies
        // it.
        if (_mountables.count(newName) != 0) {
            LOG_ERROR("Could not rename mountable to {newName} in MountableGroup {_name}: Already exists.", newName,
                      _name);
            return false;
        }
        // The child is moved out before its entry is erased, as erasing would otherwise destroy
        // it. Its address does not change, so the entries in _handles stay valid. Unlike rename,
        // this does not tell the child its new name.
        qunique_ptr<Mountable> child = std::move(iter->second);
        _mountables.erase(iter);
        _mountables.emplace(newName, std::move(child));
    }
    emit entryRemoved(name);
    emit entryAdded(newName);
    return true;
}

void MountableGroup::onMount() {}

void MountableGroup::onUnmount() {}

QString MountableGroup::name() const
{
    QMutexLocker locker(&_mutex);
    return _name;
}

bool MountableGroup::setName(const QString& name)
{
    if (name.isEmpty())
        return false;
    QMutexLocker locker(&_mutex);
    _name = name;
    return true;
}

std::optional<Stat> MountableGroup::statEntry(const QString& path) const
{
    QMutexLocker locker(&_mutex);
    if (path == QLatin1String("/")) {
        Stat stat;
        stat.type = Stat::Dir;
        stat.size = 0;
        stat.childCount = qint32(_mountables.size());
        // The group stores no time for its own root, so each call reports the current moment.
        stat.modificationTime = QDateTime::currentDateTime();
        stat.writable = true;
        stat.special = false;
        return stat;
    }
    const QPair<Mountable*, QString> selected = selectMountableLocked(path);
    // The child answers outside the lock, so a slow answer does not hold up other users of the
    // group.
    locker.unlock();
    if (!selected.first)
        return std::nullopt;
    return selected.first->statEntry(selected.second);
}

std::optional<Mountable::Listing> MountableGroup::listEntries(const QString& path) const
{
    QMutexLocker locker(&_mutex);
    if (path == QLatin1String("/")) {
        Listing listing;
        for (const auto& [name, child] : _mountables) {
            if (!child)
                continue;
            // Asks each child for its own root, still under the lock because the loop walks the
            // map. A child that gives no description is left out of the listing.
            const std::optional<Stat> stat = child->statEntry(QStringLiteral("/"));
            if (stat)
                listing.append(ListEntry(name, *stat));
        }
        return listing;
    }
    const QPair<Mountable*, QString> selected = selectMountableLocked(path);
    locker.unlock();
    if (!selected.first)
        return std::nullopt;
    return selected.first->listEntries(selected.second);
}

bool MountableGroup::remove(const QString& path)
{
    const QPair<Mountable*, QString> selected = selectMountable(path);
    // For "/Notes" the child receives an empty path, its own root, and decides itself whether that
    // may be removed. The same holds for the forwarding methods below.
    return selected.first && selected.first->remove(selected.second);
}

bool MountableGroup::mkdir(const QString& path)
{
    const QPair<Mountable*, QString> selected = selectMountable(path);
    return selected.first && selected.first->mkdir(selected.second);
}

bool MountableGroup::setModificationTime(const QString& path, quint64 time)
{
    const QPair<Mountable*, QString> selected = selectMountable(path);
    return selected.first && selected.first->setModificationTime(selected.second, time);
}

bool MountableGroup::mkfile(const QString& path, bool flag)
{
    const QPair<Mountable*, QString> selected = selectMountable(path);
    return selected.first && selected.first->mkfile(selected.second, flag);
}

bool MountableGroup::writable(const QString& path) const
{
    const QPair<Mountable*, QString> selected = selectMountable(path);
    return selected.first && selected.first->writable(selected.second);
}

bool MountableGroup::copy(const QString& from, const QString& to)
{
    if (!Dir::isValidInternalPath(from) || !Dir::isValidInternalPath(to))
        return false;
    // The first component names a child, and copying cannot create one, so the target has to lie
    // inside an existing child.
    if (isGroupTopLevel(to))
        return false;
    QPair<Mountable*, QString> first;
    QPair<Mountable*, QString> second;
    {
        // Both lookups share one lock, so they see the same set of children.
        QMutexLocker locker(&_mutex);
        first = selectMountableLocked(from);
        second = selectMountableLocked(to);
    }
    if (!first.first || !second.first)
        return false;
    if (first.first == second.first)
        return first.first->copy(first.second, second.second);
    // Across two children a caller has to use Mountable::copier, as rename does.
    LOG_BUG("Not implemented: We do not currently support cross-Mountable copying.");
    return false;
}

bool MountableGroup::rename(const QString& oldPath, const QString& newPath)
{
    if (!Dir::isValidInternalPath(oldPath) || !Dir::isValidInternalPath(newPath))
        return false;
    const bool oldTop = isGroupTopLevel(oldPath);
    const bool newTop = isGroupTopLevel(newPath);
    // A child can be renamed but not moved into another one, and a file cannot become a child:
    // "/A" to "/B/x" is refused in both directions.
    if (oldTop != newTop) {
        LOG_ERROR("Cannot move a mountable inside another mountable.");
        return false;
    }
    if (!oldTop) {
        QPair<Mountable*, QString> selector1;
        QPair<Mountable*, QString> selector2;
        {
            QMutexLocker locker(&_mutex);
            selector1 = selectMountableLocked(oldPath);
            selector2 = selectMountableLocked(newPath);
        }
        if (!selector1.first || !selector2.first)
            return false;
        if (selector1.first == selector2.first)
            return selector1.first->rename(selector1.second, selector2.second);
        // Two children share no rename, so the move is a copy followed by a removal. "/A/x" to
        // "/B/y" copies "/x" of A to "/y" of B. The original is not removed until the copy is
        // complete, so a failed copy leaves it in place.
        if (!Mountable::copier(*selector1.first, *selector2.first, selector1.second, selector2.second)) {
            LOG_ERROR("Cross mount move failed on copying.", selector1.second, selector2.second);
            return false;
        }
        // If the original cannot be removed, the entry would exist twice, so the copy is taken
        // away again and the move reported as failed.
        if (selector1.first->remove(selector1.second))
            return true;
        LOG_ERROR("Cross mount move failed on removing the original.", selector1.second, selector2.second);
        LOG_NOTICE("Trying to remove the copy to go back to the initial state.");
        (void)selector2.first->remove(selector2.second);
        return false;
    }

    // Here the children themselves are renamed, and the lock is held from the lookup to the
    // re-insertion. MountableDatabase handles this case in its own renameHere and does not come
    // here for it.
    QMutexLocker locker(&_mutex);
    const QString oldMountname = oldPath.mid(1);
    const QString newMountname = newPath.mid(1);
    const auto iter = _mountables.find(oldMountname);
    if (iter == _mountables.end()) {
        LOG_ERROR("Cannot rename because origin not present: {oldMountname}", oldMountname);
        return false;
    }
    if (_mountables.count(newMountname) != 0) {
        LOG_ERROR("Cannot rename {oldPath} to {newPath}: target already exists.", oldPath, newPath);
        return false;
    }
    // Checked before the entry is moved, because setName below is called through this pointer, and
    // it is null once the child has been moved out.
    if (!iter->second) {
        LOG_ERROR("Mountable {iter->first} is null.", iter->first);
        return false;
    }
    (void)iter->second->setName(newMountname);
    qunique_ptr<Mountable> child = std::move(iter->second);
    _mountables.erase(iter);
    _mountables.emplace(newMountname, std::move(child));
    return true;
}

bool MountableGroup::open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags)
{
    // Held until the handle is recorded, so the child cannot be removed between opening the file
    // and storing its pointer.
    QMutexLocker locker(&_mutex);
    const QPair<Mountable*, QString> selected = selectMountableLocked(path);
    if (!selected.first) {
        LOG_ERROR("Mountable not found for opening file in MountableGroup.", path);
        return false;
    }
    // A number already in use is refused before the child sees it; otherwise the child would open
    // a second file under a number that the map cannot store twice.
    if (_handles.count(handle) != 0) {
        LOG_ERROR("Handle already exists while opening file in MountableGroup.", path);
        return false;
    }
    const bool opened = selected.first->open(selected.second, handle, flags);
    // The child uses the same number as the group, so no translation is needed later. A refused
    // open leaves no entry.
    if (opened)
        _handles.emplace(handle, selected.first);
    return opened;
}

qint64 MountableGroup::read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const
{
    // The lock stays held while the child reads, so removeMountable in another thread has to wait
    // for it. The price is that handle operations on all children of the group take turns.
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end())
        throw RuntimeException(QStringLiteral("Handle not found for reading file in MountableGroup."), {}, HERE);
    return found->second->read(handle, offset, length, data);
}

qint64 MountableGroup::write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data)
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end())
        throw RuntimeException(QStringLiteral("Handle not found for writing file in MountableGroup."), {}, HERE);
    return found->second->write(handle, offset, length, data);
}

bool MountableGroup::truncate(const Mountable::FileHandle& handle, quint64 size)
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    // An unknown handle is reported by the result here and in close, whereas read and write throw.
    if (found == _handles.end()) {
        LOG_ERROR("Handle not found for truncating file in MountableGroup.");
        return false;
    }
    return found->second->truncate(handle, size);
}

bool MountableGroup::close(const Mountable::FileHandle& handle)
{
    QMutexLocker locker(&_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) {
        LOG_ERROR("Handle not found for closing file in MountableGroup.");
        return false;
    }
    Mountable* child = found->second;
    // Forgotten before the child is asked, so the number is gone from the group whatever the child
    // answers, and a second close gives false.
    _handles.erase(found);
    return child->close(handle);
}

bool MountableGroup::flush()
{
    // The pointers are gathered first so that flushing, which can take long, runs without the
    // lock.
    std::vector<Mountable*> children;
    {
        QMutexLocker locker(&_mutex);
        for (const auto& [name, child] : _mountables) {
            if (child)
                children.push_back(child.get());
        }
    }
    bool flushed = true;
    // One failure does not stop the loop: with three children of which the second fails, the third
    // is still flushed and the result is false.
    for (Mountable* child : children) {
        if (!child->flush())
            flushed = false;
    }
    return flushed;
}

void MountableGroup::onEntryAdded(QString path)
{
    // sender() is set only while a signal is being delivered, so a direct call of this slot does
    // nothing.
    const auto* child = qobject_cast<Mountable*>(sender());
    if (!child)
        return;
    // The name is looked up on delivery, not on emission, so a child renamed in between is
    // reported under its new name. "/plan.txt" from the child "Notes" becomes "Notes/plan.txt".
    emit entryAdded(getMountedPath(child) + path);
}

void MountableGroup::onEntryRemoved(QString path)
{
    const auto* child = qobject_cast<Mountable*>(sender());
    if (!child)
        return;
    emit entryRemoved(getMountedPath(child) + path);
}

void MountableGroup::onEntryChanged(QString path)
{
    const auto* child = qobject_cast<Mountable*>(sender());
    // An empty path would stand for the child as a whole; such changes are not passed on, unlike
    // additions and removals.
    if (!child || path.isEmpty())
        return;
    emit entryChanged(getMountedPath(child) + path);
}
