/*
 * Keeps a throwaway trash as an in-memory directory tree with the two folders "/info" and
 * "/files", so that a front end can move things into it and find their names there. Path
 * operations work on the tree under one mutex, while the handle operations report success without
 * touching it or any bytes. Successful additions, copies and renames start a single-shot
 * countdown, and when it runs out the whole tree is replaced by an empty one. Mounting and
 * unmounting empty it in the same way.
 */
#include "Pylvan/Mount/MountableTrash.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Logging/Log.h"

#include <QDateTime>
#include <QMutexLocker>

namespace {

// A path under one of the trash's two folders (a plain prefix test).
bool isInTrashFolders(const QString& path)
{
    return path.startsWith(QLatin1String("/info")) || path.startsWith(QLatin1String("/files"));
}

// Takes what follows the last "/": "/files/a.txt" has it at index 6, so the result starts at 7 and
// is "a.txt". Without a slash the index is -1 and the whole string comes back.
QString trashLastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

MountableTrash::MountableTrash(const QString& name, QObject* parent)
    : Mountable(parent)
    , _name(name)
    , _root(Dir::create(QStringLiteral("root"), QDateTime::currentDateTimeUtc(), nullptr, QByteArray()))
    , _timer(this)
{
    // Going through a signal lets operations called on another thread start the timer: the default
    // connection then queues the slot to this object's thread, where a QTimer has to be started.
    connect(this, &MountableTrash::startTimer, this, &MountableTrash::startTimerInternal);
    connect(&_timer, &QTimer::timeout, this, &MountableTrash::reset);
    // Starting a running timer begins its interval again, so a burst of changes is followed by one
    // reset, counted from the last start.
    _timer.setSingleShot(true);
    _timer.setInterval(resetDelayMs);
    reset();
}

MountableTrash::~MountableTrash() = default;

void MountableTrash::setResetDelay(int milliseconds)
{
    _timer.setInterval(milliseconds);
}

// Takes no lock, because the signal is emitted with the mutex held and on the same thread this
// slot runs inside the emit.
void MountableTrash::startTimerInternal()
{
    _timer.start();
}

void MountableTrash::reset()
{
    QMutexLocker locker(&_mutex);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Swaps in a new tree instead of deleting entries one by one; an entry handed out earlier
    // stays alive through its shared pointer but no longer belongs to the trash.
    _root = Dir::create(QStringLiteral("root"), now, nullptr, QByteArray());
    (void)_root->mkPath(QStringLiteral("/info"), now);
    (void)_root->mkPath(QStringLiteral("/files"), now);
}

EntryPtr MountableTrash::entryFromPath(const QString& path) const
{
    QMutexLocker locker(&_mutex);
    return _root->entryFromPath(path);
}

void MountableTrash::onMount()
{
    reset();
}

void MountableTrash::onUnmount()
{
    reset();
}

QString MountableTrash::name() const
{
    QMutexLocker locker(&_mutex);
    return _name;
}

bool MountableTrash::setName(const QString& name)
{
    QMutexLocker locker(&_mutex);
    _name = name;
    return true;
}

std::optional<Stat> MountableTrash::statEntry(const QString& path) const
{
    const EntryPtr entry = entryFromPath(path);
    if (!entry)
        return std::nullopt;
    return entry->stat(true);
}

std::optional<Mountable::Listing> MountableTrash::listEntries(const QString& path) const
{
    // The cast gives null for a missing path and for a file alike, so both yield no listing, while
    // an empty directory yields an empty one.
    const std::shared_ptr<const Dir> dir = std::dynamic_pointer_cast<const Dir>(entryFromPath(path));
    if (!dir)
        return std::nullopt;
    Listing listing;
    const QMap<QString, EntryPtr> entries = dir->entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        listing.append(ListEntry(it.value()->name(), it.value()->stat(true)));
    return listing;
}

bool MountableTrash::remove(const QString& path)
{
    QMutexLocker locker(&_mutex);
    if (!Dir::isValidInternalPath(path)) {
        LOG_BUG("Invalid path: {path}", path);
        return false;
    }
    // The two fixed folders are refused here without a log line. Removing anything else leaves a
    // running countdown as it is.
    if (path == QLatin1String("/info") || path == QLatin1String("/files"))
        return false;
    if (!_root->entryFromPath(path)) {
        LOG_ERROR("Trying to remove a file from the MountableTrash that doesn't exist.", path);
        return false;
    }
    if (!_root->deleteEntry(path, QDateTime::currentDateTimeUtc())) {
        LOG_ERROR("Could not remove entry from MountableTrash.", path);
        return false;
    }
    return true;
}

bool MountableTrash::mkdir(const QString& path)
{
    QMutexLocker locker(&_mutex);
    if (!Dir::isValidInternalPath(path)) {
        LOG_ERROR("Path not valid: ", path);
        return false;
    }
    if (!isInTrashFolders(path))
        return false;
    // Emitted before the existence check, so asking for a directory that is already there returns
    // false but still restarts the countdown.
    emit startTimer();
    if (_root->entryFromPath(path))
        return false;
    return _root->mkPath(path, QDateTime::currentDateTimeUtc());
}

bool MountableTrash::mkfile(const QString& path, bool)
{
    QMutexLocker locker(&_mutex);
    if (!Dir::isValidInternalPath(path)) {
        LOG_ERROR("Path not valid.", path);
        return false;
    }
    if (!isInTrashFolders(path))
        return false;
    if (_root->entryFromPath(path))
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The record is made with an empty content key, and the countdown starts only if the tree
    // accepted it.
    const bool inserted =
        _root->insertEntry(path, std::make_shared<File>(trashLastComponent(path), now, 0, QByteArray()), now);
    if (inserted)
        emit startTimer();
    return inserted;
}

bool MountableTrash::copy(const QString& from, const QString& to)
{
    QMutexLocker locker(&_mutex);
    if (!isInTrashFolders(to))
        return false;
    const QString& oldPath = from;
    const QString& newPath = to;
    const EntryPtr source = _root->entryFromPath(from);
    if (!source) {
        LOG_ERROR("Soure doesn't exist in trash.", oldPath);
        return false;
    }
    const std::shared_ptr<Entry> duplicate = source->copy();
    // The new name goes on the duplicate, so the source keeps its own: copying "/files/a" to
    // "/files/b" leaves "a" and adds an entry named "b".
    duplicate->name(trashLastComponent(to));
    if (!_root->updateEntry(to, duplicate, QDateTime::currentDateTimeUtc())) {
        LOG_ERROR("Couldn't update entry in trash.", oldPath, newPath);
        return false;
    }
    emit startTimer();
    return true;
}

bool MountableTrash::rename(const QString& oldPath, const QString& newPath)
{
    // Done before locking, as copy takes and releases the mutex itself. If the deletion below
    // fails, the result is false and the copy stays at the new path.
    if (!copy(oldPath, newPath))
        return false;
    QMutexLocker locker(&_mutex);
    if (!_root->deleteEntry(oldPath, QDateTime::currentDateTimeUtc())) {
        LOG_ERROR("Could not remove entry from trash.", oldPath);
        return false;
    }
    emit startTimer();
    return true;
}

bool MountableTrash::setModificationTime(const QString&, quint64)
{
    return true;
}

bool MountableTrash::writable(const QString&) const
{
    return true;
}

// Accepts any path and records no handle, which is why the handle operations below never look one
// up.
bool MountableTrash::open(const QString&, Mountable::FileHandle, Mountable::Flags)
{
    return true;
}

qint64 MountableTrash::read(const Mountable::FileHandle&, quint64, quint64, char*) const
{
    // Zero bytes read, whatever the offset, as no content is stored.
    return 0;
}

qint64 MountableTrash::write(const Mountable::FileHandle&, quint64, quint64 length, const char*)
{
    // Reports the full length as written although the bytes are dropped, so the caller sees a
    // complete write and not a short one.
    return qint64(length);
}

bool MountableTrash::truncate(const Mountable::FileHandle&, quint64)
{
    return true;
}

bool MountableTrash::close(const Mountable::FileHandle&)
{
    return true;
}
