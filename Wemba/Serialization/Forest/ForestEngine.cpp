#include "Wemba/Serialization/Forest/ForestEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

namespace {

// Marks our files; a file without it is not opened.
constexpr int applicationId = 0x46725374;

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
    }

    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Runs a statement with blob parameters; the callback sees each row.
    // Statements are prepared once per connection and kept; each run leaves
    // its statement reset, so none is active between calls.
    template <typename Row>
    int run(const char* sql, std::initializer_list<QByteArray> parameters, Row row)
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
        for (const QByteArray& parameter : parameters) {
            // The parameters outlive the run: SQLite need not copy them.
            sqlite3_bind_blob(statement, index++, parameter.constData(), parameter.size(), SQLITE_STATIC);
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            row(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    bool beginWrite()
    {
        if (inTransaction)
            return true;
        if (!exec("BEGIN IMMEDIATE"))
            return false;
        inTransaction = true;
        return true;
    }

    bool commit()
    {
        if (!inTransaction)
            return true;
        if (!exec("COMMIT"))
            return false;
        inTransaction = false;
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
    std::mutex mutex;
    bool inTransaction = false;
    uint64_t count = 0;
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
};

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

struct Registry {
    std::mutex mutex;
    std::map<QString, std::weak_ptr<ForestEngine::Shared>> files;
};

Registry& registry()
{
    static Registry instance;
    return instance;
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
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<Shared> shared = r.files[key].lock();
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
        const bool fresh = !info.exists() || (info.isFile() && info.size() == 0);
        if (!info.exists() && !(config.flags & OpenFlagCreate))
            return NoSuchFile;
        if (info.exists() && !info.isFile())
            return OpenFail;
        shared = std::make_shared<Shared>();
        shared->path = path;
        shared->key = key;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (fresh ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(path.toUtf8().constData(), &shared->db, flags, nullptr) != SQLITE_OK)
            return OpenFail;
        sqlite3_busy_timeout(shared->db, 5000);
        if (fresh) {
            const QByteArray setup = QByteArray("PRAGMA page_size=") + QByteArray::number(config.blocksize) +
                                     ";PRAGMA application_id=" + QByteArray::number(applicationId) +
                                     ";CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;";
            if (!shared->exec(setup.constData()))
                return OpenFail;
        } else {
            // Reading the header writes nothing: a foreign file stays as it is.
            uint64_t id = 0;
            bool table = false;
            if (shared->run("PRAGMA application_id", {}, [&](sqlite3_stmt* s) { id = uint64_t(sqlite3_column_int64(s, 0)); }) != SQLITE_OK ||
                id != uint64_t(applicationId))
                return OpenFail;
            shared->run("SELECT 1 FROM sqlite_master WHERE type='table' AND name='kv'", {},
                        [&](sqlite3_stmt*) { table = true; });
            if (!table)
                return OpenFail;
        }
        // One connection per file and process: holding the file lock for the
        // connection's life spares every read the lock and the check whether
        // another process changed the file.
        if (!shared->exec("PRAGMA synchronous=FULL;PRAGMA locking_mode=EXCLUSIVE"))
            return OpenFail;
        shared->run("SELECT COUNT(*) FROM kv", {}, [&](sqlite3_stmt* s) { shared->count = uint64_t(sqlite3_column_int64(s, 0)); });
        shared->compactionMode = config.compactionMode;
        if (!fileIdentity(path, &shared->device, &shared->inode))
            return OpenFail;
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
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    bool last;
    {
        std::lock_guard<std::mutex> fileLock(shared->mutex);
        last = --shared->handles == 0;
        // The last handle leaves nothing pending: what was not committed is
        // rolled back, as a file closed without commit keeps its last commit.
        if (last && shared->inTransaction) {
            shared->exec("ROLLBACK");
            shared->inTransaction = false;
        }
    }
    // The path may name a newer file with a connection of its own by now.
    auto entry = r.files.find(shared->key);
    if (last && entry != r.files.end() && (entry->second.expired() || entry->second.lock() == shared))
        r.files.erase(entry);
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
    const int rc = s.run("SELECT v FROM kv WHERE k = ?", {key}, [&](sqlite3_stmt* st) {
        found = true;
        *value = QByteArray(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    });
    if (rc != SQLITE_OK)
        return ReadFail;
    return found ? Success : KeyNotFound;
}

ForestEngine::Status ForestEngine::set(Kvs* kvs, const QByteArray& key, const QByteArray& value)
{
    if (!kvs || key.isEmpty() || value.isEmpty())
        return InvalidArgs;
    if (faults().fire(Call::Set))
        return InjectedFault;
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.replaced || !s.beginWrite())
        return WriteFail;
    ++s.writes;
    // A new key takes one statement; only a present one, which the insert
    // leaves alone, needs the update. Either way the count stays exact.
    if (s.run("INSERT OR IGNORE INTO kv(k, v) VALUES(?, ?)", {key, value}, [](sqlite3_stmt*) {}) != SQLITE_OK)
        return WriteFail;
    if (sqlite3_changes(s.db) > 0) {
        ++s.count;
        return Success;
    }
    if (s.run("UPDATE kv SET v = ?2 WHERE k = ?1", {key, value}, [](sqlite3_stmt*) {}) != SQLITE_OK)
        return WriteFail;
    return Success;
}

ForestEngine::Status ForestEngine::remove(Kvs* kvs, const QByteArray& key)
{
    if (!kvs || key.isEmpty())
        return InvalidArgs;
    if (faults().fire(Call::Delete))
        return InjectedFault;
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.replaced || !s.beginWrite())
        return WriteFail;
    ++s.writes;
    if (s.run("DELETE FROM kv WHERE k = ?", {key}, [](sqlite3_stmt*) {}) != SQLITE_OK)
        return WriteFail;
    if (sqlite3_changes(s.db) > 0)
        --s.count;
    return Success;
}

ForestEngine::Status ForestEngine::getMetaOnly(Kvs* kvs, const QByteArray& key, uint64_t* keyLength, uint64_t* bodyLength)
{
    if (!kvs || key.isEmpty())
        return InvalidArgs;
    Shared& s = *kvs->file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    bool found = false;
    const int rc = s.run("SELECT length(v) FROM kv WHERE k = ?", {key}, [&](sqlite3_stmt* st) {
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
    *count = s.count;
    return Success;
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

ForestEngine::Status ForestEngine::commit(File* file, CommitOption)
{
    if (!file)
        return InvalidArgs;
    if (faults().fire(Call::Commit))
        return InjectedFault;
    Shared& s = *file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.replaced)
        return CommitFail;
    if (!s.inTransaction) {
        // A commit with nothing pending still writes a commit mark on a
        // fresh file, so that the file is complete on disk.
        return s.exec("BEGIN IMMEDIATE;COMMIT") ? Success : CommitFail;
    }
    return s.commit() ? Success : CommitFail;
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
    info->docCount = s.count;
    return Success;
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
        s.run("SELECT k FROM kv ORDER BY k LIMIT 1", {}, row);
    else if (inclusive)
        s.run("SELECT k FROM kv WHERE k >= ? ORDER BY k LIMIT 1", {start}, row);
    else
        s.run("SELECT k FROM kv WHERE k > ? ORDER BY k LIMIT 1", {start}, row);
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

ForestEngine::Status ForestEngine::compact(File* file)
{
    if (!file)
        return InvalidArgs;
    if (faults().fire(Call::Compact))
        return InjectedFault;
    Shared& s = *file->shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.commit())
        return CommitFail;
    return s.exec("VACUUM") ? Success : CompactionFail;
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
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.files.find(registryKey(path));
    if (it != r.files.end() && !it->second.expired())
        return FileIsBusy;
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
