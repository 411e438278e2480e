#include "Wemba/Serialization/Forest/ForestEngine.h"

#include "Wemba/Logging/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace {

// SQLite counts every allocation of the process under one mutex unless told
// not to before it starts; nothing here reads those counts, and with many
// files opened on several threads at once that mutex serialises them. Set
// while the program starts, before any connection exists (afterwards SQLite
// refuses the setting, and the counts stay on).
const int sqliteMemoryCountsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// SQLite gives each connection's page cache room for 20 pages at its first
// read, one allocation whose every page it writes to (about 90 KB a file,
// touched for the first time). An open file mostly reads a few pages: each
// page is allocated when it is first read instead.
const int sqlitePageCacheInAdvanceOff = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);

// Marks our files; a file without it is not opened.
constexpr int applicationId = 0x46725374;

// The layout of a file, in its user version. 0: the first layout, one table
// kv(k, v) whose records hold the values, so that every comparison of a
// look-up read whole values; or a move from it under way (the old table
// renamed kv_old beside the two tables of the current layout). 1: keys and
// values in tables of their own.
constexpr int currentLayout = 1;

const char* const createTables =
    "CREATE TABLE keys(k BLOB PRIMARY KEY, n INTEGER NOT NULL, id INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE bodies(id INTEGER PRIMARY KEY, v BLOB NOT NULL);";

// Value bytes moved per transaction: a batch's journal stays small and the
// file grows by about one batch, as each batch frees the old pages that the
// next one fills.
constexpr uint64_t defaultMigrationBatchBytes = 32u << 20;

// How long an open waits for another process to let the file go, and a
// connection for a table that another statement of it holds.
constexpr std::chrono::milliseconds busyWait{5000};

struct Faults {
    std::mutex mutex;
    std::map<ForestEngine::Call, int> countdown;

    bool fire(ForestEngine::Call call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = countdown.find(call);
        if (it == countdown.end())
            return false;
        if (--it->second > 0)
            return false;
        countdown.erase(it);
        return true;
    }
};

Faults& faults()
{
    static Faults instance;
    return instance;
}

struct Migration {
    std::mutex mutex;
    uint64_t batchBytes = defaultMigrationBatchBytes;
    std::function<void(uint64_t)> observer;
};

Migration& migration()
{
    static Migration instance;
    return instance;
}

// A statement parameter: a blob, or an integer.
struct Bind {
    Bind(const QByteArray& bytes) : blob(&bytes) {}
    Bind(qint64 number) : integer(number) {}
    const QByteArray* blob = nullptr;
    qint64 integer = 0;
};

} // namespace

// One connection per file, shared by every handle on it.
class ForestEngine::Shared {
public:
    ~Shared()
    {
        for (auto& statement : statements)
            sqlite3_finalize(statement.second);
        if (db)
            sqlite3_close_v2(db);
        // The file is let go only once the connection has written its last.
        if (lockDescriptor >= 0)
            ::close(lockDescriptor);
    }

    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Runs a statement with blob and integer parameters; the callback sees
    // each row, and a callback that returns false stops at its row.
    // Statements are prepared once per connection and kept; each run leaves
    // its statement reset, so none is active between calls.
    template <typename Row>
    int run(const char* sql, std::initializer_list<Bind> parameters, Row row)
    {
        sqlite3_stmt*& statement = statements[std::string(sql)];
        if (!statement) {
            const int prepared = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
            if (prepared != SQLITE_OK) {
                sqlite3_finalize(statement);
                statements.erase(std::string(sql));
                return prepared;
            }
        }
        int index = 1;
        for (const Bind& parameter : parameters) {
            // The parameters outlive the run: SQLite need not copy them. An
            // empty blob is still a blob, not a null.
            if (parameter.blob)
                sqlite3_bind_blob(statement, index++, parameter.blob->isEmpty() ? "" : parameter.blob->constData(),
                                  parameter.blob->size(), SQLITE_STATIC);
            else
                sqlite3_bind_int64(statement, index++, parameter.integer);
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            if constexpr (std::is_same<decltype(row(statement)), bool>::value) {
                if (!row(statement)) {
                    rc = SQLITE_DONE;
                    break;
                }
            } else {
                row(statement);
            }
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    int run(const char* sql, std::initializer_list<Bind> parameters = {})
    {
        return run(sql, parameters, [](sqlite3_stmt*) {});
    }

    // SQLite's own words for the last failure of the connection ("database or
    // disk is full").
    QString failure() const { return QString::fromUtf8(sqlite3_errmsg(db)); }

    // A write of several statements is one: on a failure of any, none of
    // them stays in the open transaction. The failure's cause goes into
    // cause, taken before the rollback's own statements can replace it.
    template <typename Steps>
    bool atomically(Steps steps, QString* cause)
    {
        if (run("SAVEPOINT one_write") != SQLITE_OK) {
            *cause = failure();
            return false;
        }
        if (steps()) {
            if (run("RELEASE one_write") == SQLITE_OK)
                return true;
        }
        *cause = failure();
        // SQLite may have rolled the whole transaction back on its own (a
        // full disk, an I/O error): then there is no savepoint left.
        if (inTransaction()) {
            run("ROLLBACK TO one_write");
            run("RELEASE one_write");
        }
        return false;
    }

    // Whether a transaction is open, as SQLite knows it. SQLite ends a
    // transaction on its own when a statement or a COMMIT fails with a full
    // disk or an I/O error; no belief of ours can stand in for its answer.
    bool inTransaction() const { return sqlite3_get_autocommit(db) == 0; }

    // The open transaction ended without a commit (rolled back by us or by
    // SQLite): the writes it held are lost, and every handle that wrote
    // since its last commit learns of that at its next commit.
    void endedWithoutCommit(const QString& cause)
    {
        if (writesInTransaction != 0) {
            lostThrough = transaction;
            lostCause = cause;
            // The count may have counted what is gone: it is counted again.
            count.reset();
        }
        ++transaction;
        writesInTransaction = 0;
    }

    // Notices a rollback that SQLite made on its own since the last call.
    void noticeRollback(const QString& cause)
    {
        if (writesInTransaction != 0 && !inTransaction())
            endedWithoutCommit(cause);
    }

    // Opens the transaction of a write through file, unless one is open.
    bool beginWrite(File& file, QString* cause);
    // Commits the open transaction for file: fails when a write of file
    // since its last commit was lost, or when the COMMIT fails; either way
    // nothing pending is left, so the file holds exactly its last commit.
    bool commit(File& file, QString* cause);

    // The number of keys; false when the count cannot be read.
    bool keyCount(uint64_t* value)
    {
        if (!count) {
            int64_t counted = 0;
            bool found = false;
            const int rc = run("SELECT COUNT(*) FROM keys", {}, [&](sqlite3_stmt* st) {
                found = true;
                counted = sqlite3_column_int64(st, 0);
            });
            if (rc != SQLITE_OK || !found || counted < 0)
                return false;
            count = uint64_t(counted);
        }
        *value = *count;
        return true;
    }

    uint64_t pragma(const char* sql)
    {
        uint64_t value = 0;
        run(sql, {}, [&](sqlite3_stmt* s) { value = uint64_t(sqlite3_column_int64(s, 0)); });
        return value;
    }

    QString path;
    QString key;
    // The file the connection opened; a file renamed over the path later is
    // another one, and gets a connection of its own.
    dev_t device = 0;
    ino_t inode = 0;
    std::map<std::string, sqlite3_stmt*> statements;
    sqlite3* db = nullptr;
    // A descriptor of the file of our own, holding the lock that keeps other
    // processes out while the connection lives; -1 before it is taken.
    int lockDescriptor = -1;
    std::mutex mutex;
    // The transaction open now, or the next one: counts up as each ends.
    uint64_t transaction = 1;
    // Writes that the open transaction holds.
    uint64_t writesInTransaction = 0;
    // The last transaction that ended without a commit while it held
    // writes (0: none), and SQLite's cause of its end.
    uint64_t lostThrough = 0;
    QString lostCause;
    // The number of keys, counted at the first ask and kept up to date by
    // every write after it; none until then.
    std::optional<uint64_t> count;
    // Writes through any handle since the connection opened.
    uint64_t writes = 0;
    // Another file took the path; writes here would go to a file nobody
    // opens again, so they are refused.
    bool replaced = false;
    int handles = 0;
    uint8_t compactionMode = CompactionManual;
};

class ForestEngine::File {
public:
    std::shared_ptr<Shared> shared;
    QString path;
    // The transaction of this handle's first write since its last commit
    // (0: none); under the connection's mutex.
    uint64_t firstPending = 0;
};

bool ForestEngine::Shared::beginWrite(File& file, QString* cause)
{
    noticeRollback(QStringLiteral("the transaction was rolled back"));
    if (!inTransaction() && !exec("BEGIN IMMEDIATE")) {
        *cause = failure();
        return false;
    }
    if (file.firstPending == 0)
        file.firstPending = transaction;
    return true;
}

bool ForestEngine::Shared::commit(File& file, QString* cause)
{
    const uint64_t firstPending = file.firstPending;
    file.firstPending = 0;
    noticeRollback(QStringLiteral("the transaction was rolled back"));
    if (firstPending != 0 && lostThrough >= firstPending) {
        // Writes of this handle are gone: what else is pending goes too, so
        // that the failed commit covers every write since the last one.
        *cause = lostCause;
        if (inTransaction()) {
            exec("ROLLBACK");
            endedWithoutCommit(lostCause);
        }
        return false;
    }
    if (!inTransaction())
        return true;
    if (!exec("COMMIT")) {
        *cause = failure();
        // A COMMIT that failed with the transaction still open (SQLite ends
        // it itself on a full disk) is rolled back, as SQLite advises.
        if (inTransaction())
            exec("ROLLBACK");
        endedWithoutCommit(*cause);
        return false;
    }
    ++transaction;
    writesInTransaction = 0;
    return true;
}

class ForestEngine::Kvs {
public:
    File* file = nullptr;
};

class ForestEngine::Iterator {
public:
    std::shared_ptr<Shared> shared;
    QByteArray current;
    bool valid = false;
};

namespace {

// The connections by path. Its mutex guards the map only and is held for no
// file's input or output: opens of different files run side by side.
struct Registry {
    std::mutex mutex;
    std::map<QString, std::weak_ptr<ForestEngine::Shared>> files;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Everything that makes, finds or removes the connection of a path (open,
// close, destroy) holds the path's lock for its whole course, so that two
// opens of one path never make two connections and a destroy never meets an
// open half done. Paths share a fixed number of locks by the hash of their
// key. The order is always: the path's lock, the registry's mutex, the
// connection's mutex.
std::mutex& pathLock(const QString& key)
{
    static std::mutex locks[64];
    return locks[qHash(key) % (sizeof(locks) / sizeof(locks[0]))];
}

// Opens the file for its lock and takes it: a descriptor, or -1 with errno
// set (EWOULDBLOCK: another process held the file for all of busyWait).
int lockedDescriptor(const QString& path, bool create)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (descriptor < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + busyWait;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return descriptor;
        const int error = errno;
        if (error != EINTR && (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)) {
            ::close(descriptor);
            errno = error;
            return -1;
        }
        if (error != EINTR) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
}

QString registryKey(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool fileIdentity(const QString& path, dev_t* device, ino_t* inode)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    *device = status.st_dev;
    *inode = status.st_ino;
    return true;
}

// Which tables of the two layouts a file holds.
struct Tables {
    bool kv = false;
    bool kvOld = false;
    bool keys = false;
    bool bodies = false;
};

bool readTables(ForestEngine::Shared& s, Tables* tables)
{
    return s.run("SELECT name FROM sqlite_master WHERE type = 'table'", {}, [&](sqlite3_stmt* st) {
        const QByteArray name(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        tables->kv |= name == "kv";
        tables->kvOld |= name == "kv_old";
        tables->keys |= name == "keys";
        tables->bodies |= name == "bodies";
    }) == SQLITE_OK;
}

bool readInteger(ForestEngine::Shared& s, const char* sql, int64_t* value)
{
    bool found = false;
    const int rc = s.run(sql, {}, [&](sqlite3_stmt* st) {
        found = true;
        *value = sqlite3_column_int64(st, 0);
    });
    return rc == SQLITE_OK && found;
}

bool isCorrupt(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT;
}

// Moves the records of the first layout into the tables of the current one
// in key order, a batch per transaction, so that each key is in exactly one
// of the layouts at every commit. The first batch also renames the old table,
// so that a release that knows only the first layout refuses a file half
// moved rather than reading part of it; the last drops it and marks the file
// current. `started`: an earlier open moved some batches already.
//
// Records that the first layout's engine never read back (an empty key or
// value) are left behind. A damaged table (a walk that is not in ascending
// key order, or that SQLite finds malformed) ends the move with what was read
// before the damage, as the first layout's key walk ended there too; the
// table is kept aside as kv_damaged and never read again. Any other error
// (a full disk, a failed read) stops the move and fails the open; every
// commit before it stands, and the next open goes on from there.
bool migrate(ForestEngine::Shared& s, bool started)
{
    uint64_t batchBytes;
    std::function<void(uint64_t)> observer;
    {
        std::lock_guard<std::mutex> lock(migration().mutex);
        batchBytes = migration().batchBytes;
        observer = migration().observer;
    }
    const std::string marked = "PRAGMA user_version=" + std::to_string(currentLayout);
    const std::string start = std::string("ALTER TABLE kv RENAME TO kv_old;") + createTables;
    const std::string finish = "DROP TABLE kv_old;" + marked;
    const std::string setAside = "ALTER TABLE kv_old RENAME TO kv_damaged;" + marked;
    uint64_t moved = 0;
    uint64_t skipped = 0;
    // The last key walked, moved or not.
    QByteArray last;
    bool walked = false;
    for (;;) {
        if (faults().fire(ForestEngine::Call::Migrate))
            return false;
        if (!s.exec("BEGIN IMMEDIATE"))
            return false;
        bool ok = started || s.exec(start.c_str());
        started = true;
        uint64_t bytes = 0;
        uint64_t batch = 0;
        bool exhausted = true;
        bool damaged = false;
        if (ok) {
            const int rc = s.run("SELECT k, v FROM kv_old ORDER BY k", {}, [&](sqlite3_stmt* st) {
                if (bytes >= batchBytes) {
                    exhausted = false;
                    return false;
                }
                const QByteArray key(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
                if (walked && !(last < key)) {
                    damaged = true;
                    return false;
                }
                last = key;
                walked = true;
                const QByteArray value(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
                if (key.isEmpty() || value.isEmpty()) {
                    ++skipped;
                    return true;
                }
                ok = s.run("INSERT INTO bodies(v) VALUES(?)", {value}) == SQLITE_OK &&
                     s.run("INSERT INTO keys(k, n, id) VALUES(?, ?, ?)",
                           {key, qint64(value.size()), qint64(sqlite3_last_insert_rowid(s.db))}) == SQLITE_OK;
                bytes += uint64_t(key.size()) + uint64_t(value.size());
                ++batch;
                return ok;
            });
            if (rc != SQLITE_OK) {
                damaged = isCorrupt(rc);
                ok = ok && damaged;
            }
        }
        if (ok && !damaged) {
            // The rows walked are the first ones up to the last walked.
            const bool done = exhausted ? s.exec(finish.c_str()) : s.run("DELETE FROM kv_old WHERE k <= ?", {last}) == SQLITE_OK;
            damaged = !done && isCorrupt(sqlite3_errcode(s.db));
            ok = done || damaged;
        }
        // An error may have ended the transaction already.
        ok = ok && !sqlite3_get_autocommit(s.db);
        if (ok && damaged)
            ok = s.exec(setAside.c_str());
        if (!ok || !s.exec("COMMIT")) {
            if (!sqlite3_get_autocommit(s.db))
                s.exec("ROLLBACK");
            return false;
        }
        moved += batch;
        if (observer)
            observer(moved);
        if (damaged) {
            LOG_WARNING("The table of {s.path} was damaged: its keys read before the damage were kept, and the table set "
                        "aside as kv_damaged",
                        s.path, moved, skipped);
            return true;
        }
        if (exhausted) {
            if (skipped != 0)
                LOG_WARNING("Records without a key or a value were left behind", s.path, skipped);
            return true;
        }
    }
}

} // namespace

ForestEngine::Status ForestEngine::init(const Config&)
{
    return Success;
}

ForestEngine::Status ForestEngine::shutdown()
{
    return Success;
}

ForestEngine::Status ForestEngine::open(File** file, const QString& path, const Config& config)
{
    *file = nullptr;
    if (faults().fire(Call::Open))
        return InjectedFault;
    const QString key = registryKey(path);
    std::lock_guard<std::mutex> opening(pathLock(key));
    Registry& r = registry();
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto entry = r.files.find(key);
        if (entry != r.files.end())
            shared = entry->second.lock();
    }
    // A file renamed over the path (a clean's exchange) is not the file that
    // the open connection reads, though other handles may still hold that one.
    dev_t device = 0;
    ino_t inode = 0;
    if (shared && !(fileIdentity(path, &device, &inode) && device == shared->device && inode == shared->inode)) {
        std::lock_guard<std::mutex> fileLock(shared->mutex);
        shared->replaced = true;
        shared.reset();
    }
    if (!shared) {
        const QFileInfo info(path);
        if (!info.exists() && !(config.flags & OpenFlagCreate))
            return NoSuchFile;
        if (info.exists() && !info.isFile())
            return OpenFail;
        shared = std::make_shared<Shared>();
        shared->path = path;
        shared->key = key;
        // One connection per file and process, and one process per file.
        // SQLite's own locks would have its default file layer keep every
        // file open in the process in one list and walk it, under a mutex
        // of the whole process, at each open: opens would grow slower with
        // every open file and wait for each other across threads. The file
        // is opened without SQLite's locks ("unix-none") instead, and
        // another process that uses this code is kept out by the lock taken
        // here on a descriptor of our own, held until the connection is
        // closed. Lock-free, SQLite finds nobody writing the file, so the
        // first read rolls back a journal left by a cut transaction, as it
        // must: nobody else can be writing it.
        shared->lockDescriptor = lockedDescriptor(path, !info.exists());
        if (shared->lockDescriptor < 0) {
            if (errno == EWOULDBLOCK) {
                LOG_WARNING("Another process (or this one under another name of the file) holds {path}", path);
                return FileIsBusy;
            }
            return OpenFail;
        }
        // The file as it is once nobody else has it: a file made (or whose
        // making was cut short) by another process meanwhile is seen as it
        // is now.
        struct stat status;
        if (::fstat(shared->lockDescriptor, &status) != 0 || !S_ISREG(status.st_mode))
            return OpenFail;
        shared->device = status.st_dev;
        shared->inode = status.st_ino;
        bool fresh = status.st_size == 0;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (fresh ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.toUtf8().constData(), &shared->db, flags, "unix-none") != SQLITE_OK)
            return OpenFail;
        sqlite3_busy_timeout(shared->db, int(busyWait.count()));
        // The exclusive mode keeps the pager's state for the connection's
        // life: it spares every read the look for a hot journal and a WAL
        // file, and the check whether another process changed the file. An
        // existing file enters it at its first read, so that the checks
        // below pay for it once; the first read still rolls back a hot
        // journal. A file that is made or moved enters it only after that:
        // its journal goes when its transaction ends only outside this mode.
        const bool lockedFirst = !fresh;
        if (lockedFirst && !shared->exec("PRAGMA locking_mode=EXCLUSIVE"))
            return OpenFail;
        bool firstLayout = false;
        bool moveStarted = false;
        // A file whose making was cut short is empty once SQLite has rolled
        // back the unfinished first transaction: it is made again.
        int64_t pages = 0;
        if (!fresh && !readInteger(*shared, "PRAGMA page_count", &pages))
            return OpenFail;
        fresh = fresh || pages == 0;
        if (!fresh) {
            // Reading the header writes nothing: a foreign file stays as it is.
            int64_t id = 0;
            int64_t layout = -1;
            Tables tables;
            if (!readInteger(*shared, "PRAGMA application_id", &id) || id != applicationId ||
                !readInteger(*shared, "PRAGMA user_version", &layout) || !readTables(*shared, &tables))
                return OpenFail;
            if (layout == currentLayout) {
                if (!tables.keys || !tables.bodies || tables.kv || tables.kvOld)
                    return OpenFail;
            } else if (layout == 0) {
                // The first layout, or a move from it under way; nothing else.
                firstLayout = tables.kv && !tables.kvOld && !tables.keys && !tables.bodies;
                moveStarted = !tables.kv && tables.kvOld && tables.keys && tables.bodies;
                if (!firstLayout && !moveStarted)
                    return OpenFail;
            } else {
                // A later layout than this code knows.
                return OpenFail;
            }
        }
        if (!shared->exec("PRAGMA synchronous=FULL"))
            return OpenFail;
        const bool writesFirst = fresh || firstLayout || moveStarted;
        // Back to the normal mode: the lock goes at the next access, the
        // making's or the move's first transaction.
        if (lockedFirst && writesFirst && !shared->exec("PRAGMA locking_mode=NORMAL"))
            return OpenFail;
        if (fresh) {
            // One transaction: a file cut short in its making is empty, and
            // is made again at the next open.
            const QByteArray setup = QByteArray("PRAGMA page_size=") + QByteArray::number(config.blocksize) +
                                     ";BEGIN IMMEDIATE;PRAGMA application_id=" + QByteArray::number(applicationId) +
                                     ";PRAGMA user_version=" + QByteArray::number(currentLayout) + ";" + createTables +
                                     "COMMIT";
            if (!shared->exec(setup.constData()))
                return OpenFail;
        } else if (firstLayout || moveStarted) {
            LOG_INFO("Moving the keys of {path} apart from their values", path);
            if (!migrate(*shared, moveStarted)) {
                LOG_ERROR("Could not move the keys of {path} apart from their values", path,
                          QString::fromUtf8(sqlite3_errmsg(shared->db)));
                return OpenFail;
            }
            LOG_INFO("Moved the keys of {path} apart from their values", path);
        }
        if ((!lockedFirst || writesFirst) && !shared->exec("PRAGMA locking_mode=EXCLUSIVE"))
            return OpenFail;
        // The keys are counted when the count is first asked for: most opens
        // never ask.
        if (fresh)
            shared->count = 0;
        shared->compactionMode = config.compactionMode;
        // The path still names the file that was locked: one renamed over it
        // during the open has no lock of ours.
        if (!(fileIdentity(path, &device, &inode) && device == shared->device && inode == shared->inode))
            return OpenFail;
        std::lock_guard<std::mutex> lock(r.mutex);
        r.files[key] = shared;
    }
    {
        std::lock_guard<std::mutex> fileLock(shared->mutex);
        ++shared->handles;
    }
    *file = new File{shared, path};
    return Success;
}

ForestEngine::Status ForestEngine::close(File* file)
{
    if (!file)
        return InvalidArgs;
    std::shared_ptr<Shared> shared = std::move(file->shared);
    delete file;
    std::lock_guard<std::mutex> closing(pathLock(shared->key));
    bool last;
    {
        std::lock_guard<std::mutex> fileLock(shared->mutex);
        last = --shared->handles == 0;
        // The last handle leaves nothing pending: what was not committed is
        // rolled back, as a file closed without commit keeps its last commit.
        if (last && shared->inTransaction()) {
            shared->exec("ROLLBACK");
            shared->endedWithoutCommit(QStringLiteral("the file was closed without a commit"));
        }
    }
    if (last) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // The path may name a newer file with a connection of its own by now.
        auto entry = r.files.find(shared->key);
        if (entry != r.files.end() && (entry->second.expired() || entry->second.lock() == shared))
            r.files.erase(entry);
    }
    // The last handle's connection closes, and lets the file go, before the
    // next open of the path looks for it.
    shared.reset();
    return Success;
}

ForestEngine::Status ForestEngine::kvsOpenDefault(File* file, Kvs** kvs)
{
    *kvs = nullptr;
    if (!file)
        return InvalidArgs;
    if (faults().fire(Call::KvsOpen))
        return InjectedFault;
    *kvs = new Kvs{file};
    return Success;
}

ForestEngine::Status ForestEngine::kvsClose(Kvs* kvs)
{
    if (!kvs)
        return InvalidArgs;
    delete kvs;
    return Success;
}

ForestEngine::Status ForestEngine::get(Kvs* kvs, const QByteArray& key, QByteArray* value)
{
    if (!kvs || key.isEmpty())
        return InvalidArgs;
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    bool found = false;
    const int rc = s.run("SELECT v FROM bodies WHERE id = (SELECT id FROM keys WHERE k = ?)", {key}, [&](sqlite3_stmt* st) {
        found = true;
        *value = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    });
    if (rc != SQLITE_OK)
        return ReadFail;
    return found ? Success : KeyNotFound;
}

namespace {

// Where a caller that does not ask for the cause gets it.
QString* causeOf(QString* cause, QString& ignored)
{
    return cause ? cause : &ignored;
}

const QString replacedCause = QStringLiteral("another file took the path");

} // namespace

ForestEngine::Status ForestEngine::set(Kvs* kvs, const QByteArray& key, const QByteArray& value, QString* cause)
{
    if (!kvs || key.isEmpty() || value.isEmpty())
        return InvalidArgs;
    if (faults().fire(Call::Set))
        return InjectedFault;
    QString ignored;
    cause = causeOf(cause, ignored);
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.replaced) {
        *cause = replacedCause;
        return WriteFail;
    }
    if (!s.beginWrite(*kvs->file, cause))
        return WriteFail;
    ++s.writes;
    bool added = false;
    const bool written = s.atomically([&] {
        // A present key keeps its row of the values and takes the new value
        // and length there; a new one gets a row first.
        if (s.run("UPDATE keys SET n = ?2 WHERE k = ?1", {key, qint64(value.size())}) != SQLITE_OK)
            return false;
        if (sqlite3_changes(s.db) > 0)
            return s.run("UPDATE bodies SET v = ?2 WHERE id = (SELECT id FROM keys WHERE k = ?1)", {key, value}) == SQLITE_OK &&
                   sqlite3_changes(s.db) == 1;
        added = true;
        return s.run("INSERT INTO bodies(v) VALUES(?)", {value}) == SQLITE_OK &&
               s.run("INSERT INTO keys(k, n, id) VALUES(?, ?, ?)",
                     {key, qint64(value.size()), qint64(sqlite3_last_insert_rowid(s.db))}) == SQLITE_OK;
    }, cause);
    if (!written) {
        s.noticeRollback(*cause);
        return WriteFail;
    }
    ++s.writesInTransaction;
    if (added && s.count)
        ++*s.count;
    return Success;
}

ForestEngine::Status ForestEngine::remove(Kvs* kvs, const QByteArray& key, QString* cause)
{
    if (!kvs || key.isEmpty())
        return InvalidArgs;
    if (faults().fire(Call::Delete))
        return InjectedFault;
    QString ignored;
    cause = causeOf(cause, ignored);
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.replaced) {
        *cause = replacedCause;
        return WriteFail;
    }
    if (!s.beginWrite(*kvs->file, cause))
        return WriteFail;
    ++s.writes;
    bool removed = false;
    const bool written = s.atomically([&] {
        if (s.run("DELETE FROM bodies WHERE id = (SELECT id FROM keys WHERE k = ?)", {key}) != SQLITE_OK ||
            s.run("DELETE FROM keys WHERE k = ?", {key}) != SQLITE_OK)
            return false;
        removed = sqlite3_changes(s.db) > 0;
        return true;
    }, cause);
    if (!written) {
        s.noticeRollback(*cause);
        return WriteFail;
    }
    ++s.writesInTransaction;
    if (removed && s.count)
        --*s.count;
    return Success;
}

ForestEngine::Status ForestEngine::getMetaOnly(Kvs* kvs, const QByteArray& key, uint64_t* keyLength, uint64_t* bodyLength)
{
    if (!kvs || key.isEmpty())
        return InvalidArgs;
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    bool found = false;
    const int rc = s.run("SELECT n FROM keys WHERE k = ?", {key}, [&](sqlite3_stmt* st) {
        found = true;
        *keyLength = uint64_t(key.size());
        *bodyLength = uint64_t(sqlite3_column_int64(st, 0));
    });
    if (rc != SQLITE_OK)
        return ReadFail;
    return found ? Success : KeyNotFound;
}

ForestEngine::Status ForestEngine::docCount(Kvs* kvs, uint64_t* count)
{
    if (!kvs)
        return InvalidArgs;
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.keyCount(count) ? Success : ReadFail;
}

ForestEngine::Status ForestEngine::writeCount(Kvs* kvs, uint64_t* count)
{
    if (!kvs || !count)
        return InvalidArgs;
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    *count = s.writes;
    return Success;
}

ForestEngine::Status ForestEngine::commit(File* file, CommitOption, QString* cause)
{
    if (!file)
        return InvalidArgs;
    if (faults().fire(Call::Commit))
        return InjectedFault;
    QString ignored;
    cause = causeOf(cause, ignored);
    Shared& s = *file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.replaced) {
        *cause = replacedCause;
        return CommitFail;
    }
    if (!s.inTransaction() && s.writesInTransaction == 0 && file->firstPending == 0) {
        // A commit with nothing pending still writes a commit mark on a
        // fresh file, so that the file is complete on disk.
        if (s.exec("BEGIN IMMEDIATE;COMMIT"))
            return Success;
        *cause = s.failure();
        if (s.inTransaction())
            s.exec("ROLLBACK");
        return CommitFail;
    }
    return s.commit(*file, cause) ? Success : CommitFail;
}

uint64_t ForestEngine::estimateSpaceUsed(File* file)
{
    if (!file)
        return 0;
    Shared& s = *file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint64_t pages = s.pragma("PRAGMA page_count");
    const uint64_t freePages = s.pragma("PRAGMA freelist_count");
    const uint64_t pageSize = s.pragma("PRAGMA page_size");
    return (pages - freePages) * pageSize;
}

ForestEngine::Status ForestEngine::fileInfo(File* file, FileInfo* info)
{
    if (!file || !info)
        return InvalidArgs;
    const uint64_t used = estimateSpaceUsed(file);
    Shared& s = *file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    info->filename = file->path;
    info->spaceUsed = used;
    info->fileSize = uint64_t(QFileInfo(s.path).size());
    return s.keyCount(&info->docCount) ? Success : ReadFail;
}

namespace {

// The first key after (or at) start.
bool seek(ForestEngine::Shared& s, const QByteArray& start, bool inclusive, QByteArray* key)
{
    bool found = false;
    auto row = [&](sqlite3_stmt* st) {
        found = true;
        *key = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    };
    if (start.isEmpty())
        s.run("SELECT k FROM keys ORDER BY k LIMIT 1", {}, row);
    else if (inclusive)
        s.run("SELECT k FROM keys WHERE k >= ? ORDER BY k LIMIT 1", {start}, row);
    else
        s.run("SELECT k FROM keys WHERE k > ? ORDER BY k LIMIT 1", {start}, row);
    return found;
}

} // namespace

ForestEngine::Status ForestEngine::iteratorInit(Kvs* kvs, Iterator** iterator, const QByteArray& start, uint16_t options)
{
    *iterator = nullptr;
    if (!kvs)
        return InvalidArgs;
    auto* it = new Iterator;
    it->shared = kvs->file->shared;
    std::lock_guard<std::mutex> lock(it->shared->mutex);
    it->valid = seek(*it->shared, start, !(options & IteratorSkipMinKey), &it->current);
    *iterator = it;
    return Success;
}

ForestEngine::Status ForestEngine::iteratorGetMetaOnly(Iterator* iterator, QByteArray* key)
{
    if (!iterator)
        return InvalidArgs;
    if (!iterator->valid)
        return IteratorFail;
    *key = iterator->current;
    return Success;
}

ForestEngine::Status ForestEngine::iteratorNext(Iterator* iterator)
{
    if (!iterator)
        return InvalidArgs;
    if (!iterator->valid)
        return IteratorFail;
    std::lock_guard<std::mutex> lock(iterator->shared->mutex);
    QByteArray next;
    iterator->valid = seek(*iterator->shared, iterator->current, false, &next);
    // A damaged file's index can answer a key that is not past the current
    // one; taking it would walk the same keys for ever. Keys only ever grow,
    // so a finite file always ends the walk.
    if (iterator->valid && !(iterator->current < next))
        iterator->valid = false;
    if (!iterator->valid)
        return IteratorFail;
    iterator->current = next;
    return Success;
}

ForestEngine::Status ForestEngine::iteratorClose(Iterator* iterator)
{
    if (!iterator)
        return InvalidArgs;
    delete iterator;
    return Success;
}

ForestEngine::Status ForestEngine::compact(File* file, QString* cause)
{
    if (!file)
        return InvalidArgs;
    if (faults().fire(Call::Compact))
        return InjectedFault;
    QString ignored;
    cause = causeOf(cause, ignored);
    Shared& s = *file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.commit(*file, cause))
        return CommitFail;
    if (s.exec("VACUUM"))
        return Success;
    *cause = s.failure();
    return CompactionFail;
}

ForestEngine::Status ForestEngine::cancelCompaction(File* file)
{
    if (!file)
        return InvalidArgs;
    if (faults().fire(Call::CancelCompaction))
        return InjectedFault;
    // Compaction runs only when asked for and to its end: nothing to cancel.
    return Success;
}

ForestEngine::Status ForestEngine::switchCompactionMode(File* file, uint8_t mode, uint64_t)
{
    if (!file || mode > CompactionAuto)
        return InvalidArgs;
    Shared& s = *file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.compactionMode = mode;
    return Success;
}

ForestEngine::Status ForestEngine::destroy(const QString& path, const Config&)
{
    if (faults().fire(Call::Destroy))
        return InjectedFault;
    const QString key = registryKey(path);
    std::lock_guard<std::mutex> destroying(pathLock(key));
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.files.find(key);
        if (it != r.files.end() && !it->second.expired())
            return FileIsBusy;
    }
    if (!QFileInfo::exists(path))
        return NoSuchFile;
    if (!QFile::remove(path))
        return FileIsBusy;
    QFile::remove(path + "-journal");
    return Success;
}

const char* ForestEngine::errorMessage(int status)
{
    switch (status) {
    case Success: return "success";
    case InvalidArgs: return "invalid arguments";
    case OpenFail: return "error opening file";
    case NoSuchFile: return "no such file";
    case WriteFail: return "error writing data to file";
    case ReadFail: return "error reading data from file";
    case CloseFail: return "error closing a file";
    case CommitFail: return "commit operation failed";
    case KeyNotFound: return "key not found";
    case IteratorFail: return "iterator operation failed";
    case CompactionFail: return "compaction operation failed";
    case FileIsBusy: return "file is in use";
    case InjectedFault: return "injected fault";
    default: return "unknown error";
    }
}

void ForestEngine::injectFault(Call call, int nth)
{
    Faults& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (nth <= 0)
        f.countdown.erase(call);
    else
        f.countdown[call] = nth;
}

void ForestEngine::clearFaults()
{
    Faults& f = faults();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.countdown.clear();
}

void ForestEngine::setMigrationBatchBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(migration().mutex);
    migration().batchBytes = bytes == 0 ? defaultMigrationBatchBytes : bytes;
}

void ForestEngine::setMigrationObserver(std::function<void(uint64_t movedKeys)> observer)
{
    std::lock_guard<std::mutex> lock(migration().mutex);
    migration().observer = std::move(observer);
}
