#pragma once

#include "Pylvan/Model/Entry.h"
#include "Pylvan/Mount/Mountable.h"
#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Serialization/Merkle/Writer.h"

#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWeakPointer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class ConcurrentRunner;
class Dir;
class Exception;
class File;
class KeyStream;
class Project;
class ProjectDescriptor;
class PylvanEventLog;

namespace FileLock {
class Client;
}

// The writable view of one project: the tree of the project's head as a file
// tree that a front end changes through paths and handles.
//
// Changes gather in two places and make no version by themselves:
// - the working tree, a private copy of the base version's root directory
//   that every path operation changes in memory;
// - the file cache, one FileCacheEntry per open path, holding a private copy
//   of the file's record and a key stream through which the file's bytes go
//   straight into the project's content store.
// The record of a file reaches the working tree when its last writing handle
// closes (or at a flush), with the stream's root key as its content key;
// until then the cached record carries the one-byte placeholder key.
//
//   MountableProject view(descriptor, eventLog, fileLocks);
//   Mountable::FileHandle handle = view.openFile("/docs/plan.txt", Mountable::ReadWrite);
//   view.write(handle, 0, bytes.size(), bytes.constData());
//   view.close(handle);
//
// Changes reach the project only through a flush, which turns the file cache
// and the working tree into a new version signed by this device, a child of
// the base version, and merges it into the project's heads. A flush comes 7 s
// after the last change, 1 s after a close (unless a file is opened for
// writing or written within that second), at the latest 10 min after the
// first unflushed write, at once from a close past 1 GiB of unflushed bytes,
// from the destructor and from flush(). Timed flushes run on Qt's global
// thread pool; the destructor waits for them.
//
// The view follows the project's head: on headUpdated it moves its base to
// the head and brings the head's tree into the working tree, unless local
// changes (the working tree or an open file with unflushed writes) touch a
// path the head changed; then it waits for the flush, whose merge joins both.
// Only an update emits entryAdded, entryRemoved and entryChanged, after the
// view's lock is released. An update never waits for the lock: while a flush
// holds it, the update is tried again 700 ms later.
//
// Every operation may be called from any thread; one lock serialises the
// view, stream reads and writes included. The timers live on the view's
// thread: other threads start and stop them through queued calls. A device
// that may not change the project's files changes nothing: every change, an
// open for writing, write and truncate are refused with "Project is not
// writable.".
class MountableProject : public Mountable {
    Q_OBJECT

public:
    // The largest offset a write or truncate may reach, and the largest read
    // length; beyond them the call is refused.
    static constexpr quint64 maximumFileSize = 16ULL * 1024 * 1024 * 1024;
    static constexpr quint64 maximumReadLength = 64ULL * 1024 * 1024;
    // From this many bytes written since the last flush on, close flushes
    // at once.
    static constexpr quint64 closeFlushBytes = 1073741824;

    // The flush and update delays of a view and the size from which close
    // flushes at once. Tests shrink them; the daemon keeps the defaults.
    struct FlushTimings {
        // After the last change of any kind.
        int changeMs = 7000;
        // After a close.
        int closeMs = 1000;
        // After the first unflushed write, however long writing goes on.
        int maxDelayMs = 600000;
        // Before an update that found the view's lock busy is tried again.
        int updateRetryMs = 700;
        quint64 closeFlushBytes = MountableProject::closeFlushBytes;
    };
    // The placeholder content key of a cached file whose bytes are not
    // flushed yet (never in the working tree).
    static QByteArray placeholderKey();

    // Builds the view on the descriptor's project and its head version.
    // Throws RuntimeException "Project is null.", "Head version is not
    // decryptable.", "Failed to get ProjectVersion root dir." or "Root
    // directory is invalid.". With fileLocks and a realm project, the first
    // open of a path for writing asks the realm for its lock and the last
    // close releases it.
    MountableProject(ProjectDescriptor& descriptor, PylvanEventLog& eventLog, bool fileLocks,
                     QObject* parent = nullptr);
    // Disconnects from the project, flushes an Active project's changes
    // (open files included), drops the file cache and waits, without limit,
    // for the flushes still running on the pool. A project that is not
    // Active gets no final flush.
    ~MountableProject() override;

    // Sets the delays and the close-flush size; on the view's thread, before
    // the view is used.
    void setFlushTimings(const FlushTimings& timings);
    FlushTimings flushTimings() const { return _timings; }
    // The base version: the head the view last took, or the version its last
    // flush made.
    ProjectVersionPtr baseVersion() const;

    // The entry at the path: an open file's cached record (its size, time and
    // placeholder key as writes left them), else the working tree's entry;
    // null for nothing.
    EntryPtr entryFromPath(const QString& path) const;
    // The working tree's entry, without the lock and without the cache.
    EntryPtr entryFromPathInternal(const QString& path) const;
    // The names (the part after the last "/") of the open paths, in path
    // order.
    QList<QString> openFiles() const;
    // The project; null (logged) when it is gone.
    QSharedPointer<Project> project() const;
    // Puts a file entry into the working tree at the path, whose parent must
    // be a directory and which must not name a directory; refused with
    // "Project is not writable." when this device may not change files. A
    // change like any other: the flush countdown starts again.
    bool updateEntry(const QString& path, EntryPtr entry);
    // The local display name, which name() then gives.
    bool setProjectName(const QString& name);

    void onMount() override;
    void onUnmount() override;
    // The local display name when set, else the head version's name.
    QString name() const override;
    // True for the current name; otherwise asks for a project rename with
    // renameProjectRequest and returns false.
    bool setName(const QString& name) override;
    // The entry's description, cache-aware, with writable telling whether
    // this device may change the project's files.
    std::optional<Stat> statEntry(const QString& path) const override;
    // The working tree's children of the directory, by name, each described
    // as writable; an open file shows its state in the tree.
    std::optional<Mountable::Listing> listEntries(const QString& path) const override;
    // Removes the entry; open files at or below the path are detached: their
    // handles go on working, but their content never returns to the tree.
    bool remove(const QString& path) override;
    // Makes the directory and its missing parents.
    bool mkdir(const QString& path) override;
    // Moves the entry, and every open file at or below the old path with it.
    // Refused, with nothing changed, when the source is missing, the target
    // is a directory (or a file for a directory source), lies below the
    // source, or has no directory as its parent.
    bool rename(const QString& oldPath, const QString& newPath) override;
    // Copies the working tree's entry (sharing its contents; unflushed bytes
    // of an open source are not in the copy).
    bool copy(const QString& from, const QString& to) override;
    // Nanoseconds since the epoch, cut to milliseconds.
    bool setModificationTime(const QString& path, quint64 nanoseconds) override;
    bool mkfile(const QString& path, bool flag) override;
    // Whether this device may change the project's files; the path is not
    // looked at.
    bool writable(const QString& path) const override;
    // Opens the file under the caller's handle. False (logged) for a handle
    // already open, an empty path, a missing path, a path that is not a
    // file, a project that is gone, and an open for writing on a project
    // this device may not change.
    bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags) override;
    // Reads through the open file's stream, unflushed bytes included. Throws
    // RuntimeException for a handle that is not open and for a length above
    // maximumReadLength.
    qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const override;
    // Writes through the open file's stream. Throws RuntimeException for a
    // handle that is not open or not open for writing, on a project this
    // device may not change, and beyond maximumFileSize.
    qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) override;
    // Sets the file's length (zero-filled when it grows). False (logged) for
    // a handle that is not open; throws like write otherwise.
    bool truncate(const Mountable::FileHandle& handle, quint64 size) override;
    // Ends the handle. The last writing handle of a changed file puts the
    // file with its real content key into the working tree.
    bool close(const Mountable::FileHandle& handle) override;
    // Puts every open file into the working tree and, when the tree differs
    // from the base version's root by more than times, makes it a new
    // version and merges it into the project's heads. Waits for the view's
    // lock. False when no version could be made (logged; an exception is
    // also recorded in the event log); the changes stay for the next try.
    bool flush() override;

public slots:
    // Starts a flush on Qt's global thread pool and returns at once.
    void onTimerTimeout();
    // Follows the project's head (see the class comment). Never waits for
    // the view's lock, and refuses to run on a thread that holds it (an
    // event loop spun inside a flush); both retry after the update delay.
    void tryUpdate();
    // Queued from Project::headUpdated.
    void onProjectUpdatedEvent();

signals:
    void renameProjectRequest(std::reference_wrapper<ProjectDescriptor> projDesc, QString newProjectName);

private slots:
    void onUpdateTimerTimeout();

private:
    class FileCacheEntry;
    class TimerSuspended;

    // The view's lock: a plain mutex that knows the thread holding it, so
    // that an update reached on that thread refuses itself instead of trying
    // a lock its own thread holds.
    class OwnedMutex {
    public:
        void lock()
        {
            _mutex.lock();
            _owner.store(QThread::currentThreadId());
        }
        bool try_lock()
        {
            if (!_mutex.try_lock())
                return false;
            _owner.store(QThread::currentThreadId());
            return true;
        }
        void unlock()
        {
            _owner.store(nullptr);
            _mutex.unlock();
        }
        bool heldByCurrentThread() const { return _owner.load() == QThread::currentThreadId(); }

    private:
        std::mutex _mutex;
        std::atomic<Qt::HANDLE> _owner{nullptr};
    };

    // Makes sure _writer holds the content store's writer; throws
    // "Could not lock project to get Writer token" when the project is gone.
    void takeWriter();
    // The flush itself, with _mutex held.
    bool flushInternal();
    // Starts or stops a timer on its own thread (queued from another one).
    static void startTimer(QTimer& timer);
    static void stopTimer(QTimer& timer);
    // Starts the timer on its thread unless it runs already.
    static void startTimerIfIdle(QTimer& timer);
    // Marks the cached files at or below the path as removed and drops them
    // from the cache.
    void detachCachedFiles(const QString& path);
    // Adds the exception's event to the event log with a frame in front
    // naming the project's uuid.
    void recordFailure(const Exception& e, const QString& description,
                       const EventLog::SourceCodeLocation& location) const;

    mutable OwnedMutex _mutex;
    ProjectDescriptor& _projectDescriptor;
    QWeakPointer<Project> _project;
    PylvanEventLog& _eventLog;
    ProjectVersionPtr _version;
    bool _writable = false;
    std::shared_ptr<Dir> _root;
    QString _projectName;
    QTimer _flushTimer;
    QTimer _closeTimer;
    QTimer _maxDelayTimer;
    QTimer _updateTimer;
    FlushTimings _timings;
    // Counts the flushes started on the pool; reset (waiting for them) by
    // the destructor.
    std::unique_ptr<ConcurrentRunner> _runner;
    std::optional<Merkle::Writer> _writer;
    std::map<QString, std::shared_ptr<FileCacheEntry>> _files;
    std::map<Mountable::FileHandle, std::shared_ptr<FileCacheEntry>> _handles;
    FileLock::Client* _fileLockClient = nullptr;
    quint64 _unflushedBytes = 0;
};
