/*
 * Presents one project version as a tree that can be changed: edits go to a working copy of the
 * version's root directory, and a flush makes that copy a new version merged into the project.
 * Open files have cache entries with their own record and content stream, found by path for tree
 * operations and by handle for reads and writes. Changes start timers whose expiry flushes on a
 * background runner, and a close may flush directly. When the project's head moves, its
 * differences enter the tree unless they touch local changes. One mutex guards the shared state.
 */
#include "Pylvan/Mount/MountableProject.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/DirDiff.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/Realm.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "Wemba/Util/ConcurrentRunner.h"
#include "Wemba/Util/Utilities.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include <set>
#include <vector>

namespace {

// Clock for the times this view stamps on entries; UTC keeps the records independent of the
// machine's time zone.
QDateTime projectViewNow()
{
    return QDateTime::currentDateTimeUtc();
}

// The empty path, "/" and "." all name the root of the working tree.
bool isProjectViewRoot(const QString& path)
{
    return path.isEmpty() || path == QLatin1String("/") || path == QLatin1String(".");
}

// The path without trailing "/" (the root stays "/"), so that "/d/" and "/d"
// name one directory when paths are compared as text.
QString withoutTrailingSlashes(QString path)
{
    // "/d//" becomes "/d" and "//" becomes "/", while the empty path passes through unchanged.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Whether two changed paths of a project view touch each other: equal, or
// one lies above the other. Components are compared case-sensitively,
// empty ones included.
bool projectViewPathsConflict(const QString& first, const QString& second)
{
    // A leading "/" gives an empty first component, so "/a/b" splits into "", "a", "b".
    const QStringList a = first.split(QLatin1Char('/'));
    const QStringList b = second.split(QLatin1Char('/'));
    int common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    // The shorter path must be used up for a conflict. "/a" and "/a/b" share 2 components, which
    // is all of "/a", so they conflict; "/a/b" and "/a/bc" also share 2 but have 3 each, so they
    // do not. The key "." shares nothing with "/a".
    return common == a.size() || common == b.size();
}

// A stream over the file's content in the project's content store: writable
// (starting from the stored content) or read-only; empty without a key.
std::unique_ptr<KeyStream> openContentStream(ProjectStore& store, const std::shared_ptr<File>& file, bool writable)
{
    ProjectStore::Domain content = store.content(true);
    Merkle::Store merkle = content.merkle();
    const StreamChunker& chunker = store.contentStreamChunker();
    const QByteArray& key = file->contentKey();
    if (writable) {
        const Merkle::Writer writer = merkle.writer();
        return key.isEmpty() ? writer.open(chunker) : writer.open(key, chunker);
    }
    const Merkle::Reader reader = merkle.reader();
    // An empty key is the normal state of an empty file, not an error, so it opens an empty
    // stream.
    return key.isEmpty() ? reader.open() : reader.open(key);
}

} // namespace

// One open path: a private copy of the file's record and the stream through
// which its bytes are read and written. Every call comes with the view's
// lock held.
class MountableProject::FileCacheEntry {
public:
    // Works on a copy of the record, so size, key and time can change here without touching the
    // tree until the view puts the record back in close or flushInternal.
    FileCacheEntry(const QString& path, QWeakPointer<Project> project, const std::shared_ptr<File>& file)
        : _path(path), _file(std::static_pointer_cast<File>(file->copy())), _project(std::move(project))
    {
        if (path.isEmpty())
            throw RuntimeException(QStringLiteral("Can not create a FileCacheEntry with empty path."), {}, HERE);
        // A record with a size but no key would open as an empty stream and its bytes would seem
        // to be gone, so the entry is refused; the view's open then returns false.
        if (_file->contentKey().isEmpty() && _file->filesize() != 0) {
            LOG_BUG("File content key is empty, but has file size.");
            throw RuntimeException(QStringLiteral("File content key is empty, but has file size."),
                                   {{QStringLiteral("path"), path}}, HERE);
        }
    }

    void open(const Mountable::FileHandle& handle, Mountable::Flags flags)
    {
        const QSharedPointer<Project> project = _project.toStrongRef();
        if (INVARIANT_FAILED(!project))
            return;
        _handles.emplace(handle, flags);
        // The handles share one stream. A read-only stream is replaced when the first writing
        // handle arrives, and a writable one also serves later readers. The replacement loses no
        // writes, because changes are only ever held by a writable stream, which this condition
        // keeps.
        if (!_stream || (flags != Mountable::ReadOnly && !_stream->isMadeForWriting()))
            _stream = openContentStream(project->store(), _file, flags != Mountable::ReadOnly);
    }

    qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const
    {
        if (_handles.count(handle) == 0)
            throw RuntimeException(QStringLiteral("Handle not found for reading."), {}, HERE);
        // A read of nothing succeeds even when the entry has no stream.
        if (length == 0)
            return 0;
        // Readers use the same stream as writers, so bytes written through one handle are visible
        // to the others before a flush.
        return qint64(stream().read(data, offset, length));
    }

    quint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data)
    {
        checkWritingHandle(handle, QStringLiteral("Handle not found for writing."));
        // Nothing to write changes nothing, also past the end.
        if (length == 0)
            return 0;
        const quint64 bytesWritten = stream().write(data, offset, length);
        // A short write is logged and reported through the returned count, not thrown; the record
        // below is still brought in line with the stream.
        if (bytesWritten < length)
            LOG_ERROR("Could not fully perform write.", length, _path, offset, bytesWritten);
        // Set after a short write too: the stream may have taken part of the data, and close skips
        // the flush of an entry that is not dirty.
        _dirty = true;
        takeStreamSize();
        return bytesWritten;
    }

    void truncate(const Mountable::FileHandle& handle, quint64 size)
    {
        checkWritingHandle(handle, QStringLiteral("Handle not found for truncate."));
        // Cutting to the current size must not mark the file as changed. The call of stream() also
        // throws when no stream is open, so the direct use of _stream below is covered.
        if (size == stream().size())
            return;
        _stream->truncate(size);
        _dirty = true;
        takeStreamSize();
    }

    // True when the file's content key changed: the last writing handle of
    // a changed file flushes it.
    bool close(const Mountable::FileHandle& handle)
    {
        const auto found = _handles.find(handle);
        if (found == _handles.end())
            return false;
        const Mountable::Flags flags = found->second;
        _handles.erase(found);
        // While another writing handle is open the flush is left to its close. With two writers
        // and a reader, closing the first writer returns false, and closing the second flushes
        // although the reader is still there.
        for (const auto& [other, otherFlags] : _handles) {
            Q_UNUSED(other)
            if (otherFlags != Mountable::ReadOnly)
                return false;
        }
        if (_dirty && !_removed && flags != Mountable::ReadOnly) {
            // A file cut to nothing keeps the empty key it already had, yet
            // its record changed: the caller compares the records.
            (void)flush();
            // The placeholder names no stored content. Returning false keeps it out of the tree,
            // since the view writes the record back only on true.
            if (_file->contentKey() == placeholderKey()) {
                const quint64 size = _file->filesize();
                LOG_BUG("File was closed with placeholder content key", _path, size);
                return false;
            }
            return true;
        }
        return false;
    }

    // Gives the record the stream's root key and reopens the stream; true
    // when the key changed.
    bool flush()
    {
        const QByteArray rootKey = stream().getRootKey();
        bool changed = false;
        // After a write the record holds the placeholder, which differs from the real root key, so
        // key and size are replaced here. One byte written to a new file gives size 1 and the
        // placeholder, and this step swaps in the root key.
        if (_file->contentKey() != rootKey) {
            const quint64 size = _stream->size();
            // Size 0 goes with an empty key; the constructor and openContentStream depend on that
            // pairing.
            _file->setContentKey(size, size != 0 ? rootKey : QByteArray());
            if (_file->filesize() != 0 && _file->contentKey().isEmpty()) {
                const quint64 filesize = _file->filesize();
                LOG_ERROR("Could not update the content key for this file.", _path, filesize);
            }
            changed = true;
        }
        _dirty = false;
        const QSharedPointer<Project> project = _project.toStrongRef();
        if (!project)
            throw RuntimeException(QStringLiteral("Flush: Could not get pointer back to project"), {}, HERE);
        // The old stream is released before a new one is opened from the record's current key.
        // Without a writing handle the new stream is read-only, and the next writing open replaces
        // it.
        _stream.reset();
        _stream = openContentStream(project->store(), _file, hasWritingHandle());
        return changed;
    }

    // Changes only what the entry knows about itself. The view must also move it to the new key in
    // its _files map, as its own rename does.
    void rename(const QString& newPath)
    {
        _file->name(QFileInfo(newPath).fileName());
        _path = newPath;
    }
    void setModificationTime(const QDateTime& time) { _file->modificationTime(time); }
    // Hands out a copy, so a record placed in the tree does not change when this entry is written
    // to again.
    std::shared_ptr<File> file() const { return std::static_pointer_cast<File>(_file->copy()); }
    int handleCount() const { return int(_handles.size()); }
    QByteArray getRootKey() const { return stream().getRootKey(); }
    const QString& path() const { return _path; }
    bool isRemoved() const { return _removed; }
    // The entry stays usable through handles that are still open, but its record is no longer
    // written back to the tree.
    void markRemoved() { _removed = true; }
    bool isDirty() const { return _dirty; }

private:
    // The open stream; an entry whose open found the project gone has none.
    KeyStream& stream() const
    {
        if (!_stream)
            throw RuntimeException(QStringLiteral("The file has no open stream."), {{QStringLiteral("path"), _path}},
                                   HERE);
        return *_stream;
    }
    // The caller supplies the text for an unknown handle, so the error names the operation; a
    // known handle without write access gets the common text.
    void checkWritingHandle(const Mountable::FileHandle& handle, const QString& missing) const
    {
        const auto found = _handles.find(handle);
        if (found == _handles.end())
            throw RuntimeException(missing, {}, HERE);
        if (found->second != Mountable::ReadWrite)
            throw RuntimeException(QStringLiteral("Handle not open for writing."), {}, HERE);
    }
    bool hasWritingHandle() const
    {
        for (const auto& [handle, flags] : _handles) {
            Q_UNUSED(handle)
            if (flags != Mountable::ReadOnly)
                return true;
        }
        return false;
    }
    // The record follows the stream: its size, the placeholder key (none
    // for an empty file) and the current time.
    void takeStreamSize()
    {
        // The placeholder lets the size be right at once, while the root key is first asked for at
        // the flush. A stream of 10 bytes gives size 10 and the placeholder; cut to 0 it gives
        // size 0 and no key.
        const quint64 size = _stream->size();
        _file->setContentKey(size, size != 0 ? placeholderKey() : QByteArray());
        _file->modificationTime(projectViewNow());
    }

    // True while the stream holds changes that the record's key does not describe; tryUpdate
    // counts such a file as a local change.
    bool _dirty = false;
    // Set once and not cleared again: a new file made at the same path gets an entry of its own.
    bool _removed = false;
    // Equals the key in the view's _files map for as long as the entry is listed there.
    QString _path;
    std::shared_ptr<File> _file;
    // Weak, so that an open file does not keep the project alive; each use must cope with its
    // being gone.
    QWeakPointer<Project> _project;
    // Null until the first open succeeds, and briefly while flush exchanges it.
    std::unique_ptr<KeyStream> _stream;
    // The flags decide who may write, when close flushes and whether a reopened stream is
    // writable.
    std::map<Mountable::FileHandle, Mountable::Flags> _handles;
};

// Stops a timer for the length of a change and starts it again afterwards
// (a fresh countdown) when it ran before or when the change asks for it. On
// another thread than the timer's, both steps go to the timer's thread as
// queued calls, in order.
class MountableProject::TimerSuspended {
public:
    // The thread question is settled once here, so the destructor takes the same route, direct or
    // queued, as the constructor.
    explicit TimerSuspended(QTimer& timer) : _timer(timer), _local(QThread::currentThread() == timer.thread())
    {
        if (_local) {
            _wasActive = _timer.isActive();
            if (_wasActive)
                _timer.stop();
            return;
        }
        // The first queued call fills this flag and the second reads it. Both may run after this
        // object is gone, so the flag is shared and not a plain member.
        _queuedWasActive = std::make_shared<bool>(false);
        const std::shared_ptr<bool> wasActive = _queuedWasActive;
        QTimer* timerPointer = &_timer;
        // The timer is the receiver, so calls still waiting when it is destroyed are dropped by Qt
        // and the raw pointer is not used afterwards.
        QMetaObject::invokeMethod(
            &_timer,
            [timerPointer, wasActive] {
                *wasActive = timerPointer->isActive();
                timerPointer->stop();
            },
            Qt::QueuedConnection);
    }
    ~TimerSuspended()
    {
        if (_local) {
            if (_wasActive || _startOnDestroy)
                _timer.start();
            return;
        }
        const std::shared_ptr<bool> wasActive = _queuedWasActive;
        // Copied out, because the queued call may run after this object's members are gone.
        const bool startOnDestroy = _startOnDestroy;
        QTimer* timerPointer = &_timer;
        // Qt delivers queued calls to one receiver in the order they were posted from a thread, so
        // the flag has been filled by the time it is read here.
        QMetaObject::invokeMethod(
            &_timer,
            [timerPointer, wasActive, startOnDestroy] {
                if (*wasActive || startOnDestroy)
                    timerPointer->start();
            },
            Qt::QueuedConnection);
    }
    // A copy would run the destructor's restart a second time.
    TimerSuspended(const TimerSuspended&) = delete;
    TimerSuspended& operator=(const TimerSuspended&) = delete;

    // Without this call an idle timer stays idle, as when a change is refused because the view is
    // not writable.
    void startOnDestroy() { _startOnDestroy = true; }

private:
    QTimer& _timer;
    bool _local;
    bool _wasActive = false;
    bool _startOnDestroy = false;
    // Written and read on the timer's thread only.
    std::shared_ptr<bool> _queuedWasActive;
};

QByteArray MountableProject::placeholderKey()
{
    // Stands for content that changed and whose root key is not known yet. It must not be empty,
    // because a size above 0 with an empty key counts as an error.
    return QByteArray(1, '\x01');
}

MountableProject::MountableProject(ProjectDescriptor& descriptor, PylvanEventLog& eventLog, bool fileLocks,
                                   QObject* parent)
    : Mountable(parent)
    , _projectDescriptor(descriptor)
    , _project(descriptor.project())
    , _eventLog(eventLog)
    , _flushTimer(this)
    , _closeTimer(this)
    , _maxDelayTimer(this)
    , _updateTimer(this)
{
    const QSharedPointer<Project> project = _project.toStrongRef();
    if (!project)
        throw RuntimeException(QStringLiteral("Project is null."), {}, HERE);
    // The base against which local changes are measured, and from which a flush makes the next
    // version.
    _version = project->headVersion();
    if (!_version || !_version->isDecryptable())
        throw RuntimeException(QStringLiteral("Head version is not decryptable."), {}, HERE);
    const DirPtr root = _version->root();
    if (!root)
        throw RuntimeException(QStringLiteral("Failed to get ProjectVersion root dir."), {}, HERE);
    // The tree is a copy, so edits leave the version's own root unchanged and the two can be
    // compared later.
    _root = root->copyDir();
    if (!_root->isValid())
        throw RuntimeException(QStringLiteral("Root directory is invalid."), {}, HERE);
    if (fileLocks) {
        // Locks are optional: without a realm, or when asking for the client throws, the view is
        // still created.
        if (const std::optional<std::reference_wrapper<Realm::Realm>> realm = descriptor.realm()) {
            try {
                _fileLockClient = &realm->get().fileLockClient();
            } catch (const RuntimeException& e) {
                LOG_WARNING("The realm has no file-lock client, files are opened without locks.", e.message());
            }
        }
    }
    // Taken again from each head that tryUpdate adopts, so the right to write can change during
    // the life of the view.
    _writable = _version->accessControl().mayChangeFiles(project->devicePublicKey());

    _runner = std::make_unique<ConcurrentRunner>();

    // Queued, so the handler runs from the event loop of the view's thread and not inside the code
    // that emits the signal.
    connect(project.data(), &Project::headUpdated, this, &MountableProject::onProjectUpdatedEvent,
            Qt::QueuedConnection);
    _flushTimer.setSingleShot(true);
    connect(&_flushTimer, &QTimer::timeout, this, &MountableProject::onTimerTimeout);
    _closeTimer.setSingleShot(true);
    connect(&_closeTimer, &QTimer::timeout, this, &MountableProject::onTimerTimeout);
    _maxDelayTimer.setSingleShot(true);
    connect(&_maxDelayTimer, &QTimer::timeout, this, &MountableProject::onTimerTimeout);
    _updateTimer.setSingleShot(true);
    // The timer is a child of the view and lives on its thread, so a direct call still runs there.
    connect(&_updateTimer, &QTimer::timeout, this, &MountableProject::onUpdateTimerTimeout, Qt::DirectConnection);
    setFlushTimings(_timings);
}

MountableProject::~MountableProject()
{
    // Cut first, so that no new head notification is sent to a view that is being taken down.
    if (const QSharedPointer<Project> project = _project.toStrongRef())
        disconnect(project.data(), nullptr, this, nullptr);
    // For a descriptor in another state the remaining edits are not made into a version.
    if (_projectDescriptor.state() == ProjectDescriptor::Active)
        (void)flush();
    {
        // The lock is released at the end of this block. Flushes still on the runner need it, so
        // waiting for them with the lock held would not end.
        std::lock_guard<OwnedMutex> locker(_mutex);
        _handles.clear();
        _files.clear();
        _writer.reset();
    }
    // Flushes started on the pool still call into the view: wait for them.
    _runner.reset();
}

// The timers are touched directly, so this belongs on the view's thread. changeMs counts from the
// last change, closeMs from the last close, and maxDelayMs from the first write that found its
// timer idle; updateRetryMs is the wait before a blocked update is tried again.
void MountableProject::setFlushTimings(const FlushTimings& timings)
{
    _timings = timings;
    _flushTimer.setInterval(timings.changeMs);
    _closeTimer.setInterval(timings.closeMs);
    _maxDelayTimer.setInterval(timings.maxDelayMs);
    _updateTimer.setInterval(timings.updateRetryMs);
}

// The base moves on when a flush makes a version or an update adopts a head, so two calls may give
// different versions.
ProjectVersionPtr MountableProject::baseVersion() const
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    return _version;
}

// A QTimer may only be started and stopped on its own thread, while flushes run on the runner, so
// calls from elsewhere are queued. Starting a running timer begins its countdown again.
void MountableProject::startTimer(QTimer& timer)
{
    if (QThread::currentThread() == timer.thread())
        timer.start();
    else
        QMetaObject::invokeMethod(&timer, "start", Qt::QueuedConnection);
}

void MountableProject::stopTimer(QTimer& timer)
{
    if (QThread::currentThread() == timer.thread())
        timer.stop();
    else
        QMetaObject::invokeMethod(&timer, "stop", Qt::QueuedConnection);
}

// Unlike startTimer it leaves a running countdown alone, so repeated calls cannot push the expiry
// back.
void MountableProject::startTimerIfIdle(QTimer& timer)
{
    if (QThread::currentThread() == timer.thread()) {
        if (!timer.isActive())
            timer.start();
        return;
    }
    QTimer* timerPointer = &timer;
    // The idle check is queued along with the start, because the timer's state may only be asked
    // for on its own thread.
    QMetaObject::invokeMethod(
        &timer,
        [timerPointer] {
            if (!timerPointer->isActive())
                timerPointer->start();
        },
        Qt::QueuedConnection);
}

// Called with the lock held before content is changed. The first call fetches the writer and later
// ones do nothing, until a flush gives it up.
void MountableProject::takeWriter()
{
    if (_writer)
        return;
    const QSharedPointer<Project> project = _project.toStrongRef();
    if (!project)
        throw RuntimeException(QStringLiteral("Could not lock project to get Writer token"), {}, HERE);
    _writer = project->store().content(true).merkle().writer();
}

// An open file's own record comes first, because it carries the size and time of writes that the
// tree does not have yet.
EntryPtr MountableProject::entryFromPath(const QString& path) const
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    const auto cached = _files.find(path);
    if (cached != _files.end())
        return cached->second->file();
    return _root->entryFromPath(path);
}

// Takes no lock and looks only at the tree, so unflushed sizes of open files do not show here.
EntryPtr MountableProject::entryFromPathInternal(const QString& path) const
{
    return _root->entryFromPath(path);
}

QList<QString> MountableProject::openFiles() const
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    QList<QString> names;
    for (const auto& file : _files)
        names.append(file.first.mid(file.first.lastIndexOf(QLatin1Char('/')) + 1));
    return names;
}

QSharedPointer<Project> MountableProject::project() const
{
    const QSharedPointer<Project> project = _project.toStrongRef();
    if (!project)
        LOG_ERROR("Could not get shared pointer to project.");
    return project;
}

void MountableProject::onMount() {}

void MountableProject::onUnmount() {}

QString MountableProject::name() const
{
    // A name given through setProjectName wins over the one in the head version.
    if (!_projectName.isEmpty())
        return _projectName;
    const QSharedPointer<Project> project = _project.toStrongRef();
    if (!project) {
        LOG_BUG("name() called on non-existent project.");
        return QStringLiteral("<Project deleted>");
    }
    return project->headVersion()->name().value_or(QString());
}

bool MountableProject::setName(const QString& name)
{
    if (!writable(QStringLiteral("."))) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    const QSharedPointer<Project> project = _project.toStrongRef();
    if (!project) {
        LOG_BUG("setName() called on non-existent project.");
        return false;
    }
    if (project->headVersion()->name().value_or(QString()) == name)
        return true;
    // The view does not rename the project itself. The signal asks for it, and false means that
    // the name is not in force yet, not that the request was refused.
    emit renameProjectRequest(std::ref(_projectDescriptor), name);
    return false;
}

bool MountableProject::setProjectName(const QString& name)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    // Only changes what name() answers; the tree is left as it is.
    _projectName = name;
    suspended.startOnDestroy();
    return true;
}

std::optional<Stat> MountableProject::statEntry(const QString& path) const
{
    const EntryPtr entry = entryFromPath(path);
    if (!entry)
        return std::nullopt;
    Stat stat = entry->stat(true);
    // Taken only after the lookup, because entryFromPath takes the same lock and a thread must not
    // take it twice.
    std::lock_guard<OwnedMutex> locker(_mutex);
    stat.writable = _writable;
    return stat;
}

std::optional<Mountable::Listing> MountableProject::listEntries(const QString& path) const
{
    // A missing path and a file both give no listing, while an empty directory gives an empty one.
    const std::shared_ptr<const Dir> dir = std::dynamic_pointer_cast<const Dir>(entryFromPath(path));
    if (!dir)
        return std::nullopt;
    Listing listing;
    for (const EntryPtr& child : dir->entries())
        listing.append(ListEntry(child->name(), child->stat(true)));
    return listing;
}

// Expects the lock to be held. Handles keep the entries alive, so open files can still be read and
// closed.
void MountableProject::detachCachedFiles(const QString& path)
{
    // The added "/" keeps siblings apart: for "/d" the entries "/d" and "/d/a" are detached, but
    // "/da" is not.
    const QString below = withoutTrailingSlashes(path) + QLatin1Char('/');
    for (auto it = _files.begin(); it != _files.end();) {
        if (it->first == path || it->first.startsWith(below)) {
            it->second->markRemoved();
            it = _files.erase(it);
        } else {
            ++it;
        }
    }
}

bool MountableProject::remove(const QString& path)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    // Keeps the flush countdown from running out on a half-made change; a change that goes through
    // starts it anew.
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    if (!Dir::isValidInternalPath(path)) {
        LOG_ERROR("Path not valid: {path}", path);
        return false;
    }
    if (!_root->entryFromPath(path)) {
        LOG_ERROR("Entry does not exist: {path}", path);
        return false;
    }
    try {
        if (!_root->deleteEntry(path, projectViewNow()))
            return false;
    } catch (const RuntimeException& e) {
        LOG_ERROR("Path not valid: {path}", path, e.message());
        return false;
    }
    // Comes after the deletion, so a refused one leaves the open files attached to the tree.
    detachCachedFiles(path);
    suspended.startOnDestroy();
    return true;
}

bool MountableProject::mkdir(const QString& path)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    if (!Dir::isValidInternalPath(path)) {
        LOG_ERROR("Path not valid: ", path);
        return false;
    }
    // A directory path may end in "/"; the new directory's name is the last
    // component before it.
    const QString target = withoutTrailingSlashes(path);
    // An existing entry, file or directory, is an ordinary refusal and is not logged.
    if (_root->entryFromPath(target))
        return false;
    bool made = false;
    try {
        made = _root->mkPath(target, projectViewNow());
    } catch (const RuntimeException& e) {
        LOG_ERROR("Path not valid: ", path, e.message());
        return false;
    }
    if (made)
        suspended.startOnDestroy();
    return made;
}

// The second argument has no effect here.
bool MountableProject::mkfile(const QString& path, bool)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    if (!Dir::isValidInternalPath(path)) {
        LOG_ERROR("Path not valid: ", path);
        return false;
    }
    if (_root->entryFromPath(path))
        return false;
    // A path ending in "/", such as "/d/", has an empty file name here and is refused.
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty()) {
        LOG_ERROR("Path not valid: ", path);
        return false;
    }
    const QDateTime now = projectViewNow();
    bool made = false;
    try {
        // Size 0 with an empty key is the pairing that a cache entry accepts when the new file is
        // opened.
        made = _root->updateEntry(path, std::make_shared<File>(name, now, 0, QByteArray()), now);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Path not valid: ", path, e.message());
        return false;
    }
    suspended.startOnDestroy();
    return made;
}

bool MountableProject::rename(const QString& oldPath, const QString& newPath)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    const EntryPtr source = _root->entryFromPath(oldPath);
    if (!source) {
        LOG_ERROR("Source does not exist.", oldPath);
        return false;
    }
    const QString from = withoutTrailingSlashes(oldPath);
    const QString to = withoutTrailingSlashes(newPath);
    // Must come before the target checks, which would refuse a directory renamed to its own name
    // because the target exists and is a directory.
    if (from == to) {
        suspended.startOnDestroy();
        return true;
    }
    // The target is checked before anything changes, and the change is made
    // on a copy of the tree that replaces it only once both steps worked: a
    // refused move loses no entry.
    const EntryPtr target = _root->entryFromPath(newPath);
    // For "/d/a" this is "/d". For a bare "a" it is ".", which is turned into the empty path below
    // to look up the root.
    const QString parentPath = QFileInfo(to).path();
    const std::shared_ptr<const Dir> parent =
        std::dynamic_pointer_cast<const Dir>(_root->entryFromPath(parentPath == QLatin1String(".") ? QString()
                                                                                                 : parentPath));
    // "/d" to "/d/sub" is refused, because removing the source would take the new parent with it;
    // "/d" to "/da" passes thanks to the added "/". The root has no place to move to.
    const bool intoItself = to.startsWith(from + QLatin1Char('/')) || isProjectViewRoot(from);
    // A file may replace a file. As soon as either side is a directory, an existing target stops
    // the move.
    const bool overDirectory = target && (target->isDir() || source->isDir());
    if (isProjectViewRoot(to) || intoItself || overDirectory || !parent) {
        LOG_BUG("Could not update Dir object.", oldPath, newPath);
        return false;
    }
    std::shared_ptr<Dir> changed = _root->copyDir();
    try {
        // A copy with the new name, so it does not depend on the source entry that is deleted from
        // the changed tree next.
        std::shared_ptr<Entry> moved = source->copy();
        moved->name(QFileInfo(to).fileName());
        const QDateTime now = projectViewNow();
        if (!changed->deleteEntry(from, now)) {
            LOG_ERROR("Could not remove entry:", oldPath);
            return false;
        }
        if (!changed->updateEntry(to, moved, now)) {
            LOG_BUG("Could not update Dir object.", oldPath, newPath);
            return false;
        }
    } catch (const RuntimeException& e) {
        LOG_BUG("Could not update Dir object.", oldPath, newPath, e.message());
        return false;
    }
    _root = changed;

    // The open file replaced at the target is detached; the open files at and
    // below the source move with it.
    detachCachedFiles(to);
    const QString fromBelow = from + QLatin1Char('/');
    // The entries are taken out first and put back under their new keys afterwards, so the search
    // does not walk a map that is being added to. Handles refer to the entries and not to paths,
    // so they stay valid.
    std::vector<std::shared_ptr<FileCacheEntry>> movedFiles;
    for (auto it = _files.begin(); it != _files.end();) {
        if (it->first == from || it->first.startsWith(fromBelow)) {
            movedFiles.push_back(it->second);
            it = _files.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::shared_ptr<FileCacheEntry>& file : movedFiles) {
        // From "/d" to "/e", the file "/d/a" keeps its tail "/a" and becomes "/e/a". When the
        // moved entry is the file itself the tail is empty and the result is the new path.
        const QString movedPath = to + file->path().mid(from.size());
        file->rename(movedPath);
        _files[movedPath] = file;
    }
    suspended.startOnDestroy();
    return true;
}

bool MountableProject::copy(const QString& from, const QString& to)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    const EntryPtr source = _root->entryFromPath(from);
    if (!source) {
        LOG_ERROR("Source does not exist.", from);
        return false;
    }
    bool copied = false;
    try {
        // Only the tree entry is duplicated; no content bytes are read or written here.
        std::shared_ptr<Entry> duplicate = source->copy();
        duplicate->name(QFileInfo(to).fileName());
        copied = _root->updateEntry(to, duplicate, projectViewNow());
    } catch (const RuntimeException& e) {
        LOG_BUG("Could not update Dir object.", from, to, e.message());
        return false;
    }
    if (!copied) {
        LOG_BUG("Could not update Dir object.", from, to);
        return false;
    }
    suspended.startOnDestroy();
    return true;
}

bool MountableProject::setModificationTime(const QString& path, quint64 nanoseconds)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.");
        return false;
    }
    const EntryPtr entry = _root->entryFromPath(path);
    if (!entry) {
        LOG_ERROR("Path does not exist.", path);
        return false;
    }
    const std::shared_ptr<Entry> changed = entry->copy();
    // Whole milliseconds are kept and the rest is cut off: 1500000000 ns gives 1500 ms, and
    // 1999999 ns gives 1 ms. After the division the value always fits the signed type.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(qint64(nanoseconds / 1000000), Qt::UTC);
    if (!changed->isFile() && !changed->isDir()) {
        LOG_ERROR("Unknown Entry type for path:", path);
        return false;
    }
    try {
        changed->modificationTime(time);
        // The root has no parent in which it could be replaced, so its changed copy becomes the
        // working tree itself.
        if (isProjectViewRoot(path))
            _root = std::static_pointer_cast<Dir>(changed);
        else
            (void)_root->updateEntry(path, changed, projectViewNow());
    } catch (const RuntimeException& e) {
        LOG_ERROR("Path does not exist.", path, e.message());
        return false;
    }
    // An open file's record needs the time as well; otherwise its next write-back would put the
    // old time into the tree.
    const auto cached = _files.find(path);
    if (cached != _files.end())
        cached->second->setModificationTime(time);
    suspended.startOnDestroy();
    return true;
}

bool MountableProject::writable(const QString&) const
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    return _writable;
}

bool MountableProject::updateEntry(const QString& path, EntryPtr entry)
{
    if (!entry || !entry->isFile())
        return false;
    const EntryPtr existing = entryFromPath(path);
    // A directory is not replaced by a file, since that would drop what lies below it.
    if (existing && existing->isDir())
        return false;
    const std::shared_ptr<const Dir> parent =
        std::dynamic_pointer_cast<const Dir>(entryFromPath(QFileInfo(path).path()));
    if (!parent)
        return false;
    // Not taken earlier, because the lookups above lock for themselves.
    std::lock_guard<OwnedMutex> locker(_mutex);
    TimerSuspended suspended(_flushTimer);
    if (!_writable) {
        LOG_ERROR("Project is not writable.", path);
        return false;
    }
    if (!_root->updateEntry(path, entry, projectViewNow()))
        return false;
    suspended.startOnDestroy();
    return true;
}

bool MountableProject::open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    // Handles come from the caller and must be unique; a second use would otherwise leave two open
    // files behind one handle.
    if (_handles.count(handle) != 0) {
        LOG_ERROR("Handle already exists.", path);
        return false;
    }
    if (path.isEmpty()) {
        LOG_ERROR("Can't open file with an empty path.", path);
        return false;
    }
    const EntryPtr entry = _root->entryFromPath(path);
    if (!entry) {
        LOG_ERROR("File path does not exist.", path);
        return false;
    }
    const std::shared_ptr<const File> file = std::dynamic_pointer_cast<const File>(entry);
    if (!file) {
        LOG_ERROR("Entry at path is not a file.", path);
        return false;
    }
    const QSharedPointer<Project> project = _project.toStrongRef();
    if (!project) {
        LOG_ERROR("Tried to open file on deleted project.", path);
        return false;
    }
    if (flags != ReadOnly) {
        if (!_writable) {
            LOG_ERROR("Project is not writable.", path);
            return false;
        }
        // Fetched before the entry opens its stream for writing; it throws if the project has
        // gone.
        takeWriter();
    }
    auto cached = _files.find(path);
    // A path that is already open reuses its entry, so a later handle sees writes that have not
    // been flushed.
    if (cached == _files.end()) {
        std::shared_ptr<FileCacheEntry> created;
        try {
            created = std::make_shared<FileCacheEntry>(path, _project,
                                                       std::static_pointer_cast<File>(file->copy()));
        } catch (const RuntimeException& e) {
            LOG_WARNING("Couldn't create FileCacheEntry: {e.message()}", e.message());
            return false;
        }
        cached = _files.emplace(path, created).first;
        // A lock request that throws a RuntimeException does not stop the open.
        if (flags == ReadWrite && _fileLockClient) {
            try {
                (void)_fileLockClient->acquireLock(project->uuid(), path);
            } catch (const RuntimeException& e) {
                LOG_WARNING("Could not ask for the file lock.", path, e.message());
            }
        }
    }
    const std::shared_ptr<FileCacheEntry> cacheEntry = cached->second;
    cacheEntry->open(handle, flags);
    _handles.emplace(handle, cacheEntry);
    // A writing open calls off the flush that an earlier close scheduled; the next close schedules
    // it again.
    if (flags == ReadWrite)
        stopTimer(_closeTimer);
    return true;
}

qint64 MountableProject::read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end())
        throw RuntimeException(QStringLiteral("Handle not found for reading file in MountableProject."), {}, HERE);
    // A request that is too long is an error and is not answered with a shorter read.
    if (length > maximumReadLength)
        throw RuntimeException(QStringLiteral("Read length above the largest read of a project view."),
                               {{QStringLiteral("length"), QString::number(length)}}, HERE);
    return found->second->read(handle, offset, length, data);
}

qint64 MountableProject::write(const Mountable::FileHandle& handle, quint64 offset, quint64 length,
                               const char* data)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end())
        throw RuntimeException(QStringLiteral("Handle not found for writing file in MountableProject."), {}, HERE);
    if (!_writable)
        throw RuntimeException(QStringLiteral("Project is not writable."), {}, HERE);
    // Written as a subtraction because offset + length could wrap around. The first test keeps the
    // subtraction from going below 0. With a maximum of 100, offset 90 leaves 10, so length 10
    // passes and length 11 is refused.
    if (offset > maximumFileSize || length > maximumFileSize - offset)
        throw RuntimeException(QStringLiteral("Write beyond the largest file of a project view."),
                               {{QStringLiteral("offset"), QString::number(offset)},
                                {QStringLiteral("length"), QString::number(length)}},
                               HERE);
    takeWriter();
    quint64 bytesWritten = 0;
    {
        // The block ends before the other timers are handled. If the write throws, the flush timer
        // runs again only if it was running before.
        TimerSuspended suspended(_flushTimer);
        bytesWritten = found->second->write(handle, offset, length, data);
        suspended.startOnDestroy();
    }
    // Counts bytes really written, and the same range written twice counts twice; close compares
    // the sum with closeFlushBytes.
    _unflushedBytes += bytesWritten;
    // Not restarted by later writes. Steady writing keeps pushing the flush timer back, and this
    // one still brings a flush after maxDelayMs.
    startTimerIfIdle(_maxDelayTimer);
    stopTimer(_closeTimer);
    return qint64(bytesWritten);
}

bool MountableProject::truncate(const Mountable::FileHandle& handle, quint64 size)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) {
        LOG_ERROR("Handle not found for truncating file in MountableProject.");
        return false;
    }
    if (!_writable)
        throw RuntimeException(QStringLiteral("Project is not writable."), {}, HERE);
    if (size > maximumFileSize)
        throw RuntimeException(QStringLiteral("Write beyond the largest file of a project view."),
                               {{QStringLiteral("size"), QString::number(size)}}, HERE);
    takeWriter();
    TimerSuspended suspended(_flushTimer);
    // Asked for before the change, so a flush is scheduled even if the entry throws part of the
    // way through.
    suspended.startOnDestroy();
    found->second->truncate(handle, size);
    return true;
}

bool MountableProject::close(const Mountable::FileHandle& handle)
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    const auto found = _handles.find(handle);
    if (found == _handles.end()) {
        LOG_ERROR("Handle not found for closing file in MountableProject.");
        return false;
    }
    // Holds the entry while its handle, and perhaps its place in _files, is erased below.
    const std::shared_ptr<FileCacheEntry> entry = found->second;
    // Erased first, so the handle is gone even when the steps below fail and close returns false.
    _handles.erase(found);
    const QString entryPath = entry->path();
    try {
        if (entry->close(handle) && !entry->isRemoved()) {
            // If the path is no longer in the tree the record is not put back, and an equal record
            // leaves the tree untouched.
            const EntryPtr inTree = _root->entryFromPath(entry->path());
            const std::shared_ptr<File> file = entry->file();
            // A directory that took the path meanwhile stays.
            if (inTree && inTree->isFile() && *inTree != *file)
                (void)_root->updateEntry(entry->path(), file, projectViewNow());
        }
        if (entry->handleCount() == 0) {
            const auto cached = _files.find(entry->path());
            // A removed path may have been used again. After "/a" is removed, made anew and
            // opened, closing the old handle finds the new file's entry here, which must stay.
            if (cached != _files.end() && cached->second == entry)
                _files.erase(cached);
            if (_fileLockClient) {
                if (const QSharedPointer<Project> project = _project.toStrongRef())
                    _fileLockClient->releaseLock(project->uuid(), entry->path());
            }
        }
        // After enough written data the flush runs at once on this thread; otherwise the close
        // timer counts from this close. The outcome of the flush does not change what close
        // returns.
        if (_unflushedBytes >= _timings.closeFlushBytes)
            (void)flushInternal();
        else
            startTimer(_closeTimer);
    } catch (const Exception& e) {
        LOG_ERROR("Exception happened while closing file: ", e.message(), entryPath);
        return false;
    }
    return true;
}

bool MountableProject::flush()
{
    std::lock_guard<OwnedMutex> locker(_mutex);
    return flushInternal();
}

// Expects the lock to be held. Brings open files into the tree, compares the tree with its base,
// stores the content, then makes and merges a version. True also means that there was nothing to
// store. A failure leaves the base version in place, so a later flush starts from the same base.
bool MountableProject::flushInternal()
{
    try {
        // Comes first, because the comparisons below look only at the tree. Files stay open: each
        // gets a stream reopened from its new key.
        for (const auto& [path, entry] : _files) {
            if (entry->isRemoved())
                continue;
            (void)entry->flush();
            const EntryPtr inTree = _root->entryFromPath(path);
            const std::shared_ptr<File> file = entry->file();
            // A directory that took the path meanwhile stays.
            if (inTree && inTree->isFile() && *inTree != *file)
                (void)_root->updateEntry(path, file, projectViewNow());
        }

        TimerSuspended suspended(_flushTimer);
        const DirPtr baseRoot = _version->root();
        if (!baseRoot)
            return false;
        if (*_root == *baseRoot) {
            _writer.reset();
            return true;
        }
        const DirDiff diff(baseRoot, _root);
        // Results of the kind Touched alone, or none at all, make no new version, and the tree
        // goes back to the base. One result of another kind sends the whole tree on, touched
        // entries included.
        bool timesOnly = true;
        for (const DirDiff::DiffResult& result : diff.results()) {
            if (result.operation() != DirDiff::DiffResult::Touched) {
                timesOnly = false;
                break;
            }
        }
        if (timesOnly) {
            _root = baseRoot->copyDir();
            _writer.reset();
            return true;
        }

        const QSharedPointer<Project> project = _project.toStrongRef();
        if (!project) {
            LOG_BUG("Tried to flush on destructed project.");
            return false;
        }
        // The content must be in the store before a version names its keys; otherwise that version
        // could point to content that is not there.
        if (!project->store().content(true).commit())
            return false;
        if (!_root->isValidRecursive()) {
            LOG_BUG("Dir isValidRecursive failed.");
            return false;
        }
        // Built on the view's base and not on the current head; the merge below brings it together
        // with what the project has received since.
        const ProjectVersionPtr version = project->updateVersionRootDir(_version, _root);
        if (!version) {
            LOG_BUG("Could not update root from base.");
            return false;
        }
        project->merge(version);
        const DirPtr versionRoot = version->root();
        // A difference is only logged, and the version is still adopted as the new base.
        if (!versionRoot || *versionRoot != *_root)
            LOG_BUG("Merge succeeded, but the new version's root directory is not equivalent to our root "
                    "directory.");

        // The base becomes the version just made, even if the project's head is another one;
        // tryUpdate compares the two.
        _version = version;
        _unflushedBytes = 0;
        stopTimer(_maxDelayTimer);
        stopTimer(_closeTimer);
        stopTimer(_flushTimer);
        _writer.reset();
        return true;
    } catch (const Exception& e) {
        recordFailure(e, QStringLiteral("MountableProject could not flush on destruction"), HERE);
        LOG_ERROR("Exception caught while flushing mountable project: ", e.message());
        return false;
    }
}

void MountableProject::recordFailure(const Exception& e, const QString& description,
                                     const EventLog::SourceCodeLocation& location) const
{
    EventLog::Event event = e.event();
    const QSharedPointer<Project> project = _project.toStrongRef();
    // Adds the view's own frame to a copy of the exception's event, so the log entry names the
    // project; the uuid is empty once the project is gone.
    event.insertFrame(EventLog::Frame(
        description, {{QStringLiteral("uuid"), project ? toBase64Url(project->uuid()) : QString()}}, location));
    _eventLog.addError(event, EventLog::Log::_defaultCategory);
}

// Shared by the flush, close and longest-delay timers. The flush runs on the runner, so the
// timers' thread does not wait for the lock or the store.
void MountableProject::onTimerTimeout()
{
    (void)_runner->run([this] { return flush(); });
}

// Exceptions end here, because Qt does not support throwing out of a slot into its event loop.
void MountableProject::onProjectUpdatedEvent()
{
    try {
        tryUpdate();
    } catch (const Exception& e) {
        recordFailure(e, QStringLiteral("MountableProject could not update project"), HERE);
        LOG_ERROR("Could not update MountableProject: ", e.message());
    }
}

void MountableProject::onUpdateTimerTimeout()
{
    try {
        tryUpdate();
    } catch (const Exception& e) {
        recordFailure(e, QStringLiteral("MountableProject could not update project"), HERE);
        LOG_ERROR("Could not update MountableProject from timer: ", e.message());
    }
}

// Takes the project's head into the working tree, or changes nothing if that would touch local
// changes. In that case the old base stays, and the next flush makes its version from it and
// leaves the meeting of both sides to the merge.
void MountableProject::tryUpdate()
{
    // A flush on this very thread may spin an event loop that lands here:
    // the lock is this thread's own, and trying it again is not allowed.
    if (_mutex.heldByCurrentThread()) {
        LOG_WARNING("Update reached while this thread flushes the view; it is tried again later.");
        startTimerIfIdle(_updateTimer);
        return;
    }
    // Only tried, so this thread does not block behind a flush or a long write; on a miss the
    // retry timer comes back to it.
    std::unique_lock<OwnedMutex> locker(_mutex, std::try_to_lock);
    if (!locker.owns_lock()) {
        startTimerIfIdle(_updateTimer);
        return;
    }
    if (_projectDescriptor.state() != ProjectDescriptor::Active)
        return;
    const QSharedPointer<Project> project = _project.toStrongRef();
    if (!project) {
        LOG_BUG("Update triggered on non-existent project.");
        return;
    }
    const ProjectVersionPtr head = project->headVersion();
    if (!head || (_version && *_version == *head))
        return;
    const DirPtr baseRoot = _version->root();
    if (!baseRoot)
        return;
    const bool writable = head->accessControl().mayChangeFiles(project->devicePublicKey());
    const DirPtr headRoot = head->root();
    if (!headRoot)
        return;
    // The directory contents are the same, so local edits still fit and only the version and the
    // write permission move on.
    if (*baseRoot == *headRoot) {
        _version = head;
        _writable = writable;
        // Released before the signal, because a directly connected receiver may call back into the
        // view, which takes the lock.
        locker.unlock();
        emit entryChanged(QString());
        return;
    }

    DirDiff::RawDiff visible;
    {
        TimerSuspended suspended(_flushTimer);
        // Measured from the working tree and not from the base, since this is what users of the
        // view will see change. A local edit that the head lacks therefore appears here too,
        // matches its own path in the local set and stops the update; an edit that the head
        // already has does not appear.
        visible = DirDiff::naiveDiff(_root, headRoot, QString());

        // Local changes: the working tree against its base, and every open
        // file with writes that have not reached the tree yet (a remote
        // removal of its path would otherwise lose them at the close).
        std::set<QString> local;
        for (const auto& [path, entry] : _files) {
            if (entry->isDirty() && !entry->isRemoved())
                local.insert(path);
        }
        const bool treeChanged = *_root != *baseRoot;
        if (treeChanged) {
            const DirDiff::RawDiff localDiff = DirDiff::naiveDiff(baseRoot, _root, QString());
            for (auto it = localDiff.cbegin(); it != localDiff.cend(); ++it)
                local.insert(it.key());
        }
        if (!local.empty()) {
            // One conflict gives up the whole update before anything is assigned. With unsaved
            // writes in "/d/a", a head that removed "/d" is not adopted.
            for (auto it = visible.cbegin(); it != visible.cend(); ++it) {
                for (const QString& path : local) {
                    if (projectViewPathsConflict(it.key(), path))
                        return;
                }
            }
        }
        _version = head;
        _writable = writable;
        // With local changes the head's differences are applied one by one to keep the rest of the
        // tree; without them a fresh copy of the head's root does the same job.
        if (treeChanged || !local.empty()) {
            for (auto it = visible.cbegin(); it != visible.cend(); ++it) {
                // This key stands for the root itself, which is not an entry in a parent
                // directory, so only its time is taken over.
                if (it.key() == QLatin1String(".")) {
                    _root->modificationTime(headRoot->modificationTime());
                    continue;
                }
                // For a path that the head no longer has, the entry passed on is null.
                if (!_root->mergeEntry(it.key(), headRoot->entryFromPath(it.key())))
                    LOG_ERROR("Could not bring the head's entry into the working tree.", it.key());
            }
        } else {
            _root = headRoot->copyDir();
        }
    }
    locker.unlock();

    // Sent without the lock, from the differences found above. Each pair holds the entry before
    // and after: both set means changed, only the first means removed, only the second means
    // added.
    for (auto i = visible.cbegin(); i != visible.cend(); ++i) {
        const bool before = bool(i.value().first);
        const bool after = bool(i.value().second);
        if (before && after)
            emit entryChanged(i.key());
        else if (before)
            emit entryRemoved(i.key());
        else if (after)
            emit entryAdded(i.key());
        else
            LOG_BUG("This entry has unknown change-state: ", i.key());
    }
}
