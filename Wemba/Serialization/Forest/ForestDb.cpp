/*
 * Keeps values under 32-byte keys in one ForestDB file. DbHandle owns the engine's file and
 * key-value pointers and turns engine statuses into bools, empty results or exceptions. ForestDb
 * adds a recursive mutex, counts uncommitted writes and commits by itself when they pile up.
 * clean() copies the wanted keys into a ".cleanup" file and swaps it in by renames through
 * ".original"; the constructor completes or undoes a swap that was cut short. The instance count,
 * shared by the whole process, decides when the engine is shut down.
 */
#include "Wemba/Serialization/Forest/ForestDb.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/Utilities.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>


namespace {

// Guards the process-wide count below; the state of a single ForestDb is under its own _mutex.
std::mutex instanceMutex;
int64_t instances = 0;

QString statusText(int status)
{
    return QString::fromLatin1(ForestEngine::errorMessage(status));
}

// Integer division, rounded down: 300 used of 400 gives 750, and 2 of 3 gives 666. A size of 0
// gives 0 and avoids the division.
uint64_t perMille(uint64_t used, uint64_t size)
{
    return size == 0 ? 0 : used * 1000 / size;
}

} // namespace

// ---- DbHandle

ForestDb::DbHandle::~DbHandle()
{
    // The key-value store was opened from the file, so it is closed first. Either pointer may be
    // null: construct() can fail half-way, and recoverCompaction() opens no key-value store.
    if (kvs && ForestEngine::kvsClose(kvs) != ForestEngine::Success)
        LOG_ERROR("Could not close KVS.");
    kvs = nullptr;
    if (file)
        ForestEngine::close(file);
    file = nullptr;
}

// Opens the file at path and its default key-value store, or throws. On a throw the unique_ptr
// destroys the half-built handle, and its destructor closes whatever was already open.
std::unique_ptr<ForestDb::DbHandle> ForestDb::DbHandle::construct(const QString& path)
{
    // Must be asked before the open, after which a new file could not be told from an old one.
    const bool existed = QFileInfo::exists(path);
    ForestEngine::Config config = getConfig();
    if (ForestEngine::init(config) != ForestEngine::Success)
        throw RuntimeException("fdb_init() failed.", {{"path", path}}, HERE);
    auto handle = std::make_unique<DbHandle>();
    int status = ForestEngine::open(&handle->file, path, config);
    if (status != ForestEngine::Success)
        throw RuntimeException("Can't open kvs file: " + path, {{"path", path}, {"status", statusText(status)}}, HERE);
    status = ForestEngine::kvsOpenDefault(handle->file, &handle->kvs);
    if (status != ForestEngine::Success)
        throw RuntimeException("Can't open kvs.", {{"path", path}, {"status", statusText(status)}}, HERE);
    // Only a new file gets a commit here; an existing one is opened as it stands.
    if (!existed && !handle->commit())
        throw RuntimeException("Could not create initial commit.", {}, HERE);
    // A new file's name reaches the disk with its directory, before anything
    // committed to it counts as stored.
    if (!existed) {
        const QString synced = DurableFile::syncDirectory(QFileInfo(path).absolutePath());
        if (!synced.isEmpty())
            throw RuntimeException("Could not sync the directory of a new file", {{"path", path}, {"error", synced}},
                                   HERE);
    }
    return handle;
}

// Opens the file in manual compaction mode, cancels a compaction, stores the manual mode and
// commits. The first step that fails is logged and ends the attempt with false; the local handle
// closes the file on each return.
bool ForestDb::DbHandle::recoverCompaction(const QString& path)
{
    ForestEngine::Config config = getConfig();
    if (ForestEngine::init(config) != ForestEngine::Success) {
        LOG_ERROR("fdb_init() failed.");
        return false;
    }
    // Changes this copy of the configuration only; construct() goes on using the mode that
    // getConfig() supplies.
    config.compactionMode = ForestEngine::CompactionManual;
    DbHandle handle;
    int status = ForestEngine::open(&handle.file, path, config);
    if (status != ForestEngine::Success) {
        LOG_ERROR("Can't reopen kvs file {path} with compaction mode {int(config.compactionMode)}: {statusText(status)}",
                  int(config.compactionMode), path, statusText(status));
        return false;
    }
    status = ForestEngine::cancelCompaction(handle.file);
    if (status != ForestEngine::Success) {
        LOG_ERROR("Can't cancel compaction for kvs file.", path, statusText(status));
        return false;
    }
    status = ForestEngine::switchCompactionMode(handle.file, ForestEngine::CompactionManual, 0);
    if (status != ForestEngine::Success) {
        LOG_ERROR("Can't switching compaction mode for kvs file.", path, statusText(status));
        return false;
    }
    if (!handle.commit()) {
        LOG_ERROR("Could not create initial commit.");
        return false;
    }
    return true;
}

// A missing key and an engine failure look the same to the caller: both give a null array.
QByteArray ForestDb::DbHandle::get(const QByteArray& key) const
{
    QByteArray value;
    if (ForestEngine::get(kvs, key, &value) != ForestEngine::Success)
        return QByteArray();
    return value;
}

bool ForestDb::DbHandle::has(const QByteArray& key) const
{
    if (key.isEmpty())
        return false;
    uint64_t keyLength = 0;
    uint64_t bodyLength = 0;
    // Reads only the lengths, not the value. An entry with an empty body counts as absent, in line
    // with put(), where an empty value means removal.
    return ForestEngine::getMetaOnly(kvs, key, &keyLength, &bodyLength) == ForestEngine::Success && bodyLength != 0;
}

// Stores the value, or removes the key when the value is empty. On failure the reason goes to
// cause, which must not be null here; the engine's own text is preferred to the general text of
// the status. A key of another length throws before the engine is called.
bool ForestDb::DbHandle::put(const QByteArray& key, const QByteArray& value, QString* cause)
{
    if (key.size() != 32)
        throw RuntimeException("Only fixed keysize of 32 allowed.", {}, HERE);
    QString why;
    if (!value.isEmpty()) {
        const int status = ForestEngine::set(kvs, key, value, &why);
        if (status != ForestEngine::Success) {
            *cause = why.isEmpty() ? statusText(status) : why;
            LOG_ERROR("Could not set key.", *cause);
            return false;
        }
        return true;
    }
    const int status = ForestEngine::remove(kvs, key, &why);
    if (status != ForestEngine::Success) {
        *cause = why.isEmpty() ? statusText(status) : why;
        LOG_ERROR("Could not remove key.", *cause);
        return false;
    }
    // Counted only when the removal succeeded. The count picks the kind of the next commit and
    // holds back compaction until then.
    ++pendingDeletes;
    return true;
}

uint64_t ForestDb::DbHandle::keyCount() const
{
    uint64_t count = 0;
    // A failed count is reported as 0, so 0 does not prove that the store is empty.
    return ForestEngine::docCount(kvs, &count) == ForestEngine::Success ? count : 0;
}

uint64_t ForestDb::DbHandle::spaceUsed() const
{
    return ForestEngine::estimateSpaceUsed(file);
}

bool ForestDb::DbHandle::commit(QString* cause)
{
    // Removals since the last successful commit ask for a flush of the write-ahead log as well;
    // plain writes make do with a normal commit.
    const auto option = pendingDeletes != 0 ? ForestEngine::CommitManualWalFlush : ForestEngine::CommitNormal;
    QString why;
    const int status = ForestEngine::commit(file, option, &why);
    if (status != ForestEngine::Success) {
        // Unlike in put(), cause may be null, as it is for the initial commit in construct().
        // pendingDeletes is kept on failure, so the next attempt asks for the flush again.
        if (cause)
            *cause = why.isEmpty() ? statusText(status) : why;
        return false;
    }
    pendingDeletes = 0;
    return true;
}

bool ForestDb::DbHandle::cancelCompaction()
{
    return ForestEngine::cancelCompaction(file) == ForestEngine::Success;
}

bool ForestDb::DbHandle::compact()
{
    // Uncommitted removals hold the compaction back. That is reported as success, so true does not
    // mean that the file was compacted.
    if (pendingDeletes != 0) {
        LOG_VERBOSE("delete-dirty, do not compact");
        return true;
    }
    const int status = ForestEngine::compact(file);
    if (status != ForestEngine::Success) {
        LOG_ERROR("fdb_compact compaction failed with status {status}.", status);
        return false;
    }
    ForestEngine::FileInfo fileInfo;
    const int infoStatus = ForestEngine::fileInfo(file, &fileInfo);
    if (infoStatus != ForestEngine::Success) {
        // The compaction itself has succeeded by now; without the file information only the search
        // for a leftover file is dropped.
        LOG_ERROR("fdb_get_file_info failed", (int)infoStatus);
        return true;
    }
    const QString revisionFilename = findRevisionFile(fileInfo.filename);
    if (!revisionFilename.isEmpty())
        LOG_WARNING("Found an obsolete revision file after compaction", revisionFilename);
    return true;
}

// Searches the file's directory and its subdirectories for the file's name followed by a dot and a
// whole number. For "store.db" the name "store.db.3" matches, while "store.db.cleanup" does not,
// because "cleanup" is no number. Gives the first match as a bare name without its directory, or a
// null string.
QString ForestDb::DbHandle::findRevisionFile(const QString& fileName) const
{
    const QFileInfo target(fileName);
    const QString prefix = target.fileName() + QLatin1Char('.');
    QDirIterator it(target.absolutePath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (!name.startsWith(prefix))
            continue;
        const QString rest = name.mid(prefix.size());
        bool ok = false;
        rest.toInt(&ok, 10);
        if (!rest.isEmpty() && ok)
            return name;
    }
    return QString();
}

QMap<QString, QString> ForestDb::DbHandle::info() const
{
    QMap<QString, QString> result;
    ForestEngine::FileInfo fileInfo;
    const int status = ForestEngine::fileInfo(file, &fileInfo);
    if (status != ForestEngine::Success) {
        LOG_ERROR("fdb_get_file_info failed", (int)status);
        // Callers see a failure as an empty map, in which each lookup gives an empty string.
        return result;
    }
    result.insert(QStringLiteral("filename"), fileInfo.filename);
    result.insert(QStringLiteral("space_used"), QString::number(fileInfo.spaceUsed));
    result.insert(QStringLiteral("file_size"), QString::number(fileInfo.fileSize));
    result.insert(QStringLiteral("estimate_space_used"), QString::number(ForestEngine::estimateSpaceUsed(file)));
    result.insert(QStringLiteral("keyCount"), QString::number(fileInfo.docCount));
    const QString revisionFilename = findRevisionFile(fileInfo.filename);
    if (!revisionFilename.isEmpty())
        LOG_VERBOSE("Found an obsolete revision file after compaction", revisionFilename);
    return result;
}

// Compares each key and value with the lengths in the engine's metadata, then the totals with what
// info() reports. The result maps a problem to its description, so an empty map means that no
// difference was found. It reads every listed value in full, which takes time on a large store.
QMap<QString, QString> ForestDb::DbHandle::verifyConsistency() const
{
    QMap<QString, QString> report;
    const List<QByteArray> all = keys();
    uint64_t walked = 0;
    uint64_t metaTotal = 0;
    for (const QByteArray& key : all) {
        uint64_t keyLength = 0;
        uint64_t bodyLength = 0;
        if (ForestEngine::getMetaOnly(kvs, key, &keyLength, &bodyLength) != ForestEngine::Success) {
            // The walk cannot go on, so the total is set to the largest possible number: an
            // estimate below it is then reported as an inconsistency.
            metaTotal = UINT64_MAX;
            break;
        }
        metaTotal += keyLength + bodyLength;
        if (keyLength != uint64_t(key.size()))
            report.insert(QStringLiteral("Inconsistency on key %1").arg(walked),
                          QStringLiteral("key size(%1) differs from meta(%2)").arg(key.size()).arg(keyLength));
        const QByteArray value = get(key);
        if (uint64_t(value.size()) != bodyLength)
            report.insert(QStringLiteral("Inconsistency on value for key %1").arg(walked),
                          QStringLiteral("value size(%1) differs from meta(%2)").arg(value.size()).arg(bodyLength));
        ++walked;
    }
    const QMap<QString, QString> information = info();
    const QString estimate_space_used = information.value(QStringLiteral("estimate_space_used"));
    bool ok = false;
    // When info() failed, the string is empty and the conversion fails, so the failure ends up in
    // the report too.
    const uint64_t estimate = estimate_space_used.toULongLong(&ok, 10);
    if (!ok) {
        LOG_ERROR("estimate_space_used could not be converted to number", estimate_space_used);
        report.insert(QStringLiteral("Inconsistency, estimate_space_used"),
                      QStringLiteral("estimate_space_used could not be converted to number (%1)").arg(estimate_space_used));
    } else if (estimate < metaTotal) {
        report.insert(QStringLiteral("Inconsistency, estimate_space_used"),
                      QStringLiteral("estimate_space_used (%1) < calculated meta(%2)").arg(estimate).arg(metaTotal));
    }
    const QString keyCount = information.value(QStringLiteral("keyCount"));
    const uint64_t count = keyCount.toULongLong(&ok, 10);
    if (!ok) {
        LOG_ERROR("keyCount could not be converted to number", keyCount);
        report.insert(QStringLiteral("Inconsistency, keyCount"),
                      QStringLiteral("keyCount could not be converted to number (%1)").arg(keyCount));
    } else if (count != walked) {
        report.insert(QStringLiteral("Inconsistency, keyCount"),
                      QStringLiteral("keyCount (%1) differs from meta(%2)").arg(walked).arg(count));
    }
    return report;
}

// Lists the 32-byte keys and leaves out removed ones; keys of another length are logged and
// skipped. If the iterator cannot be opened the list is empty, just as for an empty store.
List<QByteArray> ForestDb::DbHandle::keys() const
{
    List<QByteArray> result;
    ForestEngine::Iterator* iterator = nullptr;
    if (ForestEngine::iteratorInit(kvs, &iterator, QByteArray(), ForestEngine::IteratorNoDeletes) != ForestEngine::Success)
        return result;
    QByteArray key;
    while (ForestEngine::iteratorGetMetaOnly(iterator, &key) == ForestEngine::Success) {
        if (key.size() == 32)
            result.append(key);
        else
            _log->log(Severity::Warning, QStringLiteral("Illegal key found of length %1").arg(key.size()),
                      __PRETTY_FUNCTION__, __LINE__, {});
        if (ForestEngine::iteratorNext(iterator) == ForestEngine::IteratorFail)
            break;
    }
    ForestEngine::iteratorClose(iterator);
    // The iterator lists the keys in ascending bytewise order, which is
    // QByteArray's order too: the list is sorted as it stands.
    return result;
}

// Gives up to count keys that follow start, for listing a store in portions: the last key of one
// portion is the start of the next. An entry with a key of another length is logged but uses up
// one of the count, so a portion can be shorter than count before the end is reached.
List<QByteArray> ForestDb::DbHandle::nextKeys(const QByteArray& start, int count) const
{
    List<QByteArray> result;
    // No count, no keys: the first entry is not examined for a count of 0 or less.
    if (count <= 0)
        return result;
    ForestEngine::Iterator* iterator = nullptr;
    // Start itself is left out, or each portion would repeat the last key of the one before. With
    // keys 1 to 5, start 2 and count 2, the result is 3 and 4. An empty start begins at the first
    // entry.
    const uint16_t options = start.isEmpty() ? ForestEngine::IteratorNone : ForestEngine::IteratorSkipMinKey;
    if (ForestEngine::iteratorInit(kvs, &iterator, start, options) != ForestEngine::Success)
        return result;
    QByteArray key;
    while (count > 0 && ForestEngine::iteratorGetMetaOnly(iterator, &key) == ForestEngine::Success) {
        if (key.size() == 32)
            result.append(key);
        else
            _log->log(Severity::Warning, QStringLiteral("Illegal key found of length %1").arg(key.size()),
                      __PRETTY_FUNCTION__, __LINE__, {});
        --count;
        // The count is tested first, so the iterator is not moved once the portion is full.
        if (count <= 0 || ForestEngine::iteratorNext(iterator) == ForestEngine::IteratorFail)
            break;
    }
    ForestEngine::iteratorClose(iterator);
    return result;
}

// ---- ForestDb

ForestDb::ForestDb(const QString& path) : _path(path)
{
    const QString cleanupPath = _path + QStringLiteral(".cleanup");
    const QString originalPath = _path + QStringLiteral(".original");
    if (!QFileInfo::exists(_path)) {
        if (QFileInfo::exists(originalPath) && QFileInfo::exists(cleanupPath)) {
            // Stopped after the store's file was moved aside and before the
            // cleaned copy took its place: the cleaned copy is complete.
            if (!QFile::rename(cleanupPath, _path))
                throw RuntimeException("Could not move cleanup file into place", {{"path", cleanupPath}}, HERE);
            QFile::remove(originalPath);
        } else if (QFileInfo::exists(originalPath)) {
            // Only the moved-aside file is left (an exchange failed and could
            // not move it back): it is the store's data, so it goes back.
            LOG_WARNING("Moving the original file of an interrupted cleanup back to {_path}", _path);
            if (!QFile::rename(originalPath, _path))
                throw RuntimeException("Could not move original file back into place", {{"path", originalPath}}, HERE);
        }
    }
    const QString directory = QFileInfo(_path).absolutePath();
    // New directories are synced into their parents.
    const QString made = DurableFile::makeDirectories(directory);
    if (!made.isEmpty())
        throw RuntimeException("Could not create path.", {{"error", made}}, HERE);
    // Files open side by side: the count alone is guarded.
    _handle = DbHandle::construct(_path);
    // Counted only after construct() has succeeded: no destructor runs for an object whose
    // constructor threw, so nothing would take the count back.
    std::lock_guard<std::mutex> lock(instanceMutex);
    ++instances;
}

ForestDb::~ForestDb()
{
    if (_handle) {
        if (_uncommittedWrites != 0)
            LOG_VERBOSE("Flushing uncommitted changes to kvs at {_path}", _path);
        // Returns true at once, without calling the engine, when no writes are waiting.
        if (!commit())
            LOG_ERROR("Could not flush uncommitted changes to kvs at {_path}", _path);
        if (!_handle->cancelCompaction())
            LOG_ERROR("Failed to cancel compaction in ~ForestDb()");
        // The file has to be closed before the count drops, since the last instance shuts down the
        // engine the handle belongs to.
        _handle.reset();
        bool last;
        {
            std::lock_guard<std::mutex> lock(instanceMutex);
            last = --instances == 0;
        }
        if (last)
            ForestEngine::shutdown();
    } else {
        LOG_WARNING("Handle not open, propably due to previous errors, Not Flushing uncommitted changes to kvs at {_path}",
                    _path);
    }
}

// The one configuration with which files are opened, recovered and destroyed. The buffer cache of
// 134217728 bytes is 128 MiB.
ForestEngine::Config ForestDb::getConfig()
{
    ForestEngine::Config config = ForestEngine::defaultConfig();
    config.blocksize = 4096;
    config.buffercacheSize = 134217728;
    config.walThreshold = 2048;
    config.walFlushBeforeCommit = true;
    // The engine does not commit by itself; ForestDb counts its writes and calls commit().
    config.autoCommit = false;
    config.compressDocumentBody = false;
    return config;
}

// Deletes the store's files through the engine. clear() closes its own handle before calling this.
bool ForestDb::destroy(const QString& path)
{
    const QString forestPath = path;
    const int status = ForestEngine::destroy(path, getConfig());
    if (status == ForestEngine::Success)
        return true;
    LOG_ERROR("failed to destroy forestdb files {forestPath}: {statusText(status)}", forestPath,
              statusText(status));
    return false;
}

bool ForestDb::isValid() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _handle != nullptr;
}

// The caller holds _mutex. clean() reads through here as well, so the values it copies are counted
// as Get.
QByteArray ForestDb::getInternal(const QByteArray& key) const
{
    if (!_handle) {
        LOG_ERROR("Handle is nullptr");
        return QByteArray();
    }
    _counter.inc(Counter::Get);
    return _handle->get(key);
}

QByteArray ForestDb::get(const QByteArray& key) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return getInternal(key);
}

bool ForestDb::has(const QByteArray& key) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_handle) {
        LOG_ERROR("Handle is nullptr");
        return false;
    }
    return _handle->has(key);
}

// Common path of put() and remove(); the caller holds _mutex and has checked _handle. Failed
// writes are counted like successful ones, except when DbHandle::put() throws for the key size,
// which leaves the counters as they were.
bool ForestDb::write(const QByteArray& key, const QByteArray& value, Counter::StatKeys statistic)
{
    const bool written = _handle->put(key, value, &_lastError);
    _counter.inc(statistic);
    // clean() gives up if this is not 0 at the end of its copying.
    if (_cleaning)
        ++_writesDuringClean;
    // The value before the increment is tested: the first write sees 0 and the 1026th sees 1025,
    // the first above 1024, so that write commits. The result is then the commit's, and false can
    // mean that the write was taken but not committed.
    const uint32_t before = _uncommittedWrites++;
    if (before > 1024 && written)
        return commit();
    return written;
}

bool ForestDb::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_handle) {
        LOG_ERROR("Handle is nullptr");
        _lastError = QStringLiteral("the file is not open");
        return false;
    }
    // Without overwrite an existing key is success and nothing is written or counted. has() locks
    // _mutex again, which works because the mutex is recursive.
    if (!overwrite && has(key))
        return true;
    return write(key, value, Counter::Put);
}

bool ForestDb::remove(const QByteArray& key)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_handle) {
        LOG_ERROR("Handle is nullptr");
        _lastError = QStringLiteral("the file is not open");
        return false;
    }
    // DbHandle::put() takes the empty value as a removal.
    return write(key, QByteArray(), Counter::Delete);
}

// Writes out what has gathered since the last commit. It takes the recursive _mutex itself, so it
// can be called from outside as well as by write(), compact(), clear() and clean(), which already
// hold it.
bool ForestDb::commit()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_handle) {
        LOG_ERROR("Handle is nullptr");
        _lastError = QStringLiteral("the file is not open");
        return false;
    }
    if (_uncommittedWrites == 0)
        return true;
    // On failure the count stays, so the next commit() tries again; if it is already above 1024,
    // so does each further successful write.
    if (!_handle->commit(&_lastError))
        return false;
    _uncommittedWrites = 0;
    return true;
}

// The reason of the latest failed write or commit. A later success does not clear it, so it is
// meaningful only right after a call that returned false.
QString ForestDb::lastError() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _lastError;
}

qint64 ForestDb::keyCount() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_handle) {
        LOG_ERROR("Handle is nullptr");
        // Tells a store that is not open from an empty one, which gives 0.
        return -1;
    }
    return qint64(_handle->keyCount());
}

uint64_t ForestDb::rawStorageUsed() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _handle ? _handle->spaceUsed() : 0;
}

// Takes no lock and does not check _handle: keys() calls it on an instance it has just made, which
// nobody else knows and whose constructor either opened the handle or threw.
List<QByteArray> ForestDb::keysInternal() const
{
    return _handle->keys();
}

List<QByteArray> ForestDb::keys() const
{
    // Held only while the listing opens and reads the file by its path, so
    // that it never meets the moment of a clean's exchange.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // A full ForestDb on the same path, counted as an instance until it is destroyed on return.
    // This object is still counted, so the listing is not the last one and does not shut the
    // engine down.
    auto listing = std::make_unique<ForestDb>(_path);
    return listing->keysInternal();
}

List<QByteArray> ForestDb::nextKeys(const QByteArray& start, int count) const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // As in keys(), a second instance does the reading and is closed on return.
    auto listing = std::make_unique<ForestDb>(_path);
    return listing->_handle->nextKeys(start, count);
}

std::unique_ptr<ForestDb> ForestDb::clone() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return std::make_unique<ForestDb>(_path);
}

quint64 ForestDb::getAndResetCounter(Counter::StatKeys key)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _counter.getAndReset(key);
}

int64_t ForestDb::instanceCount()
{
    std::lock_guard<std::mutex> lock(instanceMutex);
    return instances;
}

// ---- maintenance

uint64_t ForestDb::fileWrites() const
{
    uint64_t writes = 0;
    // Stays 0 without an open handle.
    if (_handle)
        ForestEngine::writeCount(_handle->kvs, &writes);
    return writes;
}

// Compacts the file when it is large enough and holds enough unused space. True also covers the
// cases where nothing needed doing; false means the store is not open, its size could not be read,
// or the compaction or the commit after it failed.
bool ForestDb::compact()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (!_handle) {
        LOG_ERROR("Handle is nullptr");
        return false;
    }
    const QMap<QString, QString> before = _handle->info();
    const uint64_t used = before.value(QStringLiteral("estimate_space_used")).toULongLong();
    const uint64_t fileSize = before.value(QStringLiteral("file_size")).toULongLong();
    const QString filename = before.value(QStringLiteral("filename"));
    // Also reached when info() failed: the map is then empty and the missing size converts to 0.
    if (fileSize == 0) {
        LOG_ERROR("Inconsistency, Filesize is ZERO on store {filename}", filename);
        return false;
    }
    // A limit left by an earlier compaction that gained nothing. The file has to grow beyond that
    // size, not just reach it, before another attempt.
    if (_compactionMinFilesize != 0 && _compactionMinFilesize >= fileSize) {
        LOG_VERBOSE("Compaction not necessary on {filename}, compactionMinFileSize:{_compactionMinFilesize} not reached",
                    filename, _compactionMinFilesize);
        return true;
    }
    // With 900 of 1000 bytes in use this is 900. A file whose value is above the threshold is left
    // alone, since rewriting it would free little.
    const uint64_t utilisation = perMille(used, fileSize);
    if (utilisation > compactionUtilisationThresholdPerMille) {
        LOG_VERBOSE("Compaction not necessary on {filename}, utilisation is:{utilisation} 0/000 (> "
                    "{compactionUtilisationThresholdPerMille})",
                    filename, utilisation, compactionUtilisationThresholdPerMille);
        return true;
    }
    LOG_VERBOSE("Compaction started on {filename}, utilisation is:{utilisation} 0/000", filename, utilisation);
    if (!_handle->compact()) {
        LOG_ERROR("Compaction failed on store {filename}", filename);
        return false;
    }
    if (!commit()) {
        LOG_ERROR("Could not flush uncommitted changes to kvs at {_path}", _path);
        return false;
    }
    _compactionMinFilesize = 0;
    const QMap<QString, QString> after = _handle->info();
    // A size that cannot be read after the compaction counts as unchanged.
    const uint64_t afterSize = after.value(QStringLiteral("file_size")).toULongLong();
    const uint64_t reUtilisation =
        afterSize == 0 ? utilisation : perMille(after.value(QStringLiteral("estimate_space_used")).toULongLong(), afterSize);
    LOG_VERBOSE("Compaction done on {filename} utilisation: is:{reUtilisation}, was:{utilisation}", filename,
                reUtilisation, utilisation);
    // Both values are rounded down to whole thousandths, so a smaller gain counts as none. If a
    // file of 5000000 bytes stays at 400, the limit becomes 5000000 and later calls return early
    // until the file is larger.
    if (reUtilisation == utilisation) {
        _compactionMinFilesize = fileSize;
        LOG_INFO("Compaction utilisation did not improve {filename} utilisation: is:{reUtilisation}, was:{utilisation}, "
                 "setting compactionMinFileSize:{_compactionMinFilesize}",
                 filename, reUtilisation, utilisation, _compactionMinFilesize);
    }
    return true;
}

QMap<QString, QString> ForestDb::info() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _handle ? _handle->info() : QMap<QString, QString>();
}

QMap<QString, QString> ForestDb::verifyConsistency() const
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _handle ? _handle->verifyConsistency() : QMap<QString, QString>();
}

// Empties the store by deleting its files and opening a new one at the same path. The result tells
// only whether the deletion worked; a failure to open the file again throws.
bool ForestDb::clear()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    if (_handle && !commit())
        LOG_ERROR("Could not flush uncommitted changes to kvs at {_path}", _path);
    // Closes the file, which must not be open in this object while it is destroyed.
    _handle.reset();
    const bool destroyed = destroy(_path);
    _handle = DbHandle::construct(_path);
    return destroyed;
}

// Rebuilds the file with only the keys the iterator yields, so that everything else is dropped. It
// copies into a second file and then exchanges the two. The mutex is released while the iterator
// fetches keys, so other threads can use the store meanwhile, but a write in that time makes the
// clean fail. Until the exchange begins, a failure leaves the store's own file in place and in
// use.
void ForestDb::clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator, std::atomic_bool& stop)
{
    std::unique_lock<std::recursive_mutex> lock(_mutex);
    const qint64 beforeCount = keyCount();
    const QString cleanupPath = _path + QStringLiteral(".cleanup");
    const QString originalPath = _path + QStringLiteral(".original");
    // The constructor below opens an existing file as it is, so keys left from an earlier attempt
    // would end up in the cleaned store.
    if (QFileInfo::exists(cleanupPath) && !QFile::remove(cleanupPath))
        throw RuntimeException(
            QStringLiteral("Could not remove() a file in the cleanup location \"%1\", aborting cleanup.").arg(cleanupPath), {},
            HERE);
    auto target = std::make_unique<ForestDb>(cleanupPath);
    _cleaning = true;
    _writesDuringClean = 0;
    // Other instances on this file write through the same connection: the
    // engine's count of writes covers them too.
    const uint64_t fileWritesBefore = fileWrites();
    try {
        for (;;) {
            // The iterator may take long or need this store itself, so it is called without the
            // lock; the lock is back before the batch is looked at.
            lock.unlock();
            const List<QByteArray> batch = iterator->nextKeys(128);
            lock.lock();
            if (batch.isEmpty())
                break;
            for (const QByteArray& key : batch) {
                // Asked for each key, so a closing store waits for one copy at most and not for a
                // batch of 128.
                if (stop)
                    throw RuntimeException("ForestStore is closing", {}, HERE);
                if (QThread::currentThread()->isInterruptionRequested())
                    throw RuntimeException("Thread is requested for interruption", {}, HERE);
                const QByteArray value = getInternal(key);
                const QString shortKey = toBase64Url(key).left(10);
                // The iterator named a key this store does not hold. Going on would produce a
                // store that lacks a wanted value, so the whole clean is given up.
                if (value.isEmpty())
                    throw RuntimeException("Key does not exist in current kvs: " + shortKey, {}, HERE);
                if (!target->put(key, value, true))
                    throw RuntimeException("Could not insert key into cleaned up kvs: " + shortKey, {}, HERE);
            }
        }
        // A write could have added a key after the iterator had passed it, and the copy would lose
        // it. The lock is held from this check until the exchange is done, so no write through
        // this object can come in between.
        if (_writesDuringClean != 0 || fileWrites() != fileWritesBefore)
            throw RuntimeException("The store was written during the cleanup, not cleaning", {}, HERE);
        const bool committed = target->commit();
        // Closes the copy whether or not the commit worked, since its file is about to be renamed
        // or removed.
        target.reset();
        if (!committed)
            throw RuntimeException("Could not commit cleanup", {}, HERE);
    } catch (...) {
        // nextKeys() may have thrown while the lock was released; the state below must be changed
        // under it.
        if (!lock.owns_lock())
            lock.lock();
        _cleaning = false;
        // The copy is closed before its file is removed. If it was closed already, this does
        // nothing.
        target.reset();
        QFile::remove(cleanupPath);
        throw;
    }
    _cleaning = false;

    commit();
    // From here on the files are moved, so the store's own file must be closed.
    _handle.reset();
    if (QFileInfo::exists(originalPath) && !QFile::remove(originalPath))
        LOG_ERROR("Could not remove previous .original file.");
    // Moved aside and not deleted, so the old data exists until the copy is in place. If the
    // process stops after this rename, the path is missing while both other files exist, and the
    // next constructor takes the finished copy.
    if (!QFile::rename(_path, originalPath)) {
        QFile::remove(cleanupPath);
        throw RuntimeException("Could not move original out of the way, aborting cleanup operation to " + _path, {}, HERE);
    }
    if (!QFile::rename(cleanupPath, _path)) {
        // If moving back fails too, only ".original" remains after the next line, and the next
        // constructor puts that file back.
        const bool back = QFile::rename(originalPath, _path);
        QFile::remove(cleanupPath);
        if (!back)
            LOG_ERROR("Could not rename the original file back to the original location.");
        throw RuntimeException("Could not move original out of the way, aborting cleanup operation to " + _path, {}, HERE);
    }
    // The cleaned file is in place, so the old data is no longer needed.
    if (QFileInfo::exists(originalPath))
        QFile::remove(originalPath);
    // Opens the cleaned file under the old path; this object then goes on with it.
    _handle = DbHandle::construct(_path);
    const qint64 afterCount = keyCount();
    LOG_VERBOSE("Cleaned KVS at {_path}, went from {beforeCount} to {afterCount} keys.", _path, beforeCount, afterCount);
}
