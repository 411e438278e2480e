/*
 * Keeps byte values under 32-byte keys in a directory whose "current" subdirectory, one
 * generation, holds an index and several values files. A put only queues its entry; a worker
 * thread takes entries in batches, writes the values, then the index entries, and finishes the
 * futures. Reads look in the queue's map before the generation. A commit makes what is written
 * durable, and after a failed sync a recovery has to succeed before anything more is written. A
 * clean copies the kept keys into a fresh generation and swaps it in by renames. _mutex guards the
 * queue, the flags and the use of the generation.
 */
#include "Wemba/Serialization/Dara/Store.h"

#include "Wemba/Logging/EventLog/SourceCodeLocation.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Serialization/Success.h"
#include "Wemba/Util/DurableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>
#include <QThread>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace Dara {

namespace {

const QString noGenerationMessage = QStringLiteral("Dara::Store has no open generation");
const QString shuttingDownMessage = QStringLiteral("Dara::Store is shutting down");
const QString emptyValueMessage = QStringLiteral("Dara::Store: Could not put empty value.");
const QString nullKeyMessage = QStringLiteral("Dara::Store: Could not put the all-zero key.");
const QString commitFailedMessage = QStringLiteral("Dara::Store: Could not commit");
const QString recoveryFailedMessage = QStringLiteral("Dara::Store: Could not recover from a failed sync");

// A failure with its cause in its message, so that whoever reports it can
// name it ("Dara::Store: Could not commit: No space left on device").
RuntimeException withCause(const QString& message, const QString& cause, const QString& path)
{
    // With no cause known the message stays bare, without a trailing colon or an empty "cause"
    // value.
    if (cause.isEmpty())
        return RuntimeException(message, {{"path", path}}, HERE);
    return RuntimeException(message + QStringLiteral(": ") + cause, {{"path", path}, {"cause", cause}}, HERE);
}
constexpr int maxValuesFiles = 100;
// Writes go to the current values file until it is this far ahead of the smallest.
constexpr std::uint64_t valuesFileImbalance = 128ull * 1024 * 1024 - 1;

// Puts four bytes together with the first as the most significant: 00 00 01 02 gives 258. The
// casts matter where char is signed, since a byte of 0x80 or more would otherwise spread its sign
// over the upper bits.
std::uint32_t bigEndian32(const char* bytes)
{
    return (std::uint32_t(static_cast<unsigned char>(bytes[0])) << 24)
           | (std::uint32_t(static_cast<unsigned char>(bytes[1])) << 16)
           | (std::uint32_t(static_cast<unsigned char>(bytes[2])) << 8)
           | std::uint32_t(static_cast<unsigned char>(bytes[3]));
}

// A future that has already finished with the value. The interface is not
// shared yet, so the result goes straight into its store: none of the locking,
// waking and notifying that reporting a result to possible waiters costs.
template <typename T>
QFuture<T> finished(T&& value)
{
    using Value = std::decay_t<T>;
    QFutureInterface<Value> interface(
        QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Finished));
    // Index -1 appends the result, here as the first one. The result store owns the new Value from
    // now on.
    interface.resultStoreBase().addResult(-1, static_cast<const void*>(new Value(std::forward<T>(value))));
    return interface.future();
}

QFuture<void> finished()
{
    QFutureInterface<void> interface(
        QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Finished));
    return interface.future();
}

// An exception that is not one of ours becomes a RuntimeException with its text.
RuntimeException asRuntimeException(const std::exception& e)
{
    return RuntimeException(QStringLiteral("Dara::Store: ") + QString::fromLocal8Bit(e.what()), {}, HERE);
}

// Makes the names made, renamed or removed in a directory durable; false
// (logged) when that failed.
bool syncDirectory(const QString& path)
{
    // The error text is empty on success. A caller that gets false has to remember the unsynced
    // state itself, as the generation swap does with _directoryUnsynced.
    const QString error = DurableFile::syncDirectory(path);
    if (error.isEmpty())
        return true;
    LOG_WARNING("Could not sync directory", path, error);
    return false;
}

// The same, throwing on failure.
void syncDirectoryOrThrow(const QString& path)
{
    const QString error = DurableFile::syncDirectory(path);
    if (!error.isEmpty())
        throw RuntimeException("Dara::Store: Could not sync directory", {{"path", path}, {"error", error}}, HERE);
}

// Removes a leftover generation directory with everything in it.
void removeLeftover(const QString& path)
{
    // Nothing to remove counts as success. A partial removal throws, because Inner::initialize and
    // the renames of a swap need the name to be free.
    if (!QFileInfo::exists(path))
        return;
    if (!QDir(path).removeRecursively())
        throw RuntimeException("Dara::clean: Could not remove leftover generation", {{"path", path}}, HERE);
}

} // namespace

// --- one generation --------------------------------------------------------------

Store::Inner::Inner(const QString& path) : _path(path)
{
    if (!QFileInfo::exists(path))
        throw RuntimeException("Inner path does not exist", {{"path", path}}, HERE);
    _index = std::make_unique<Index>(QDir(path).filePath(QStringLiteral("keys")));
    // Ids may have gaps, so the whole range is tried instead of stopping at the first missing
    // name. The lowest id found becomes the current file: with values.1 and values.3 present,
    // writing starts in values.1.
    for (int id = 0; id < maxValuesFiles; ++id) {
        const QString file = valuefilePath(id);
        if (!QFileInfo::exists(file))
            continue;
        _valuesFiles.emplace(std::piecewise_construct, std::forward_as_tuple(std::uint8_t(id)),
                             std::forward_as_tuple(file));
        if (_currentValuesFileId < 0)
            _currentValuesFileId = id;
    }
    if (_valuesFiles.empty())
        throw RuntimeException("No ValuesFiles found", {{"path", path}}, HERE);
}

Store::Inner::~Inner() = default;

void Store::Inner::initialize(const QString& path)
{
    // exists() follows symbolic links and so reports a dangling one as absent; the second test
    // catches that case before anything is made under the name.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Dara::Inner: initialize: inner path already exists", {{"path", path}}, HERE);
    const QString made = DurableFile::makeDirectories(path);
    if (!made.isEmpty())
        throw RuntimeException("Dara::Inner: Could not make inner path", {{"path", path}, {"error", made}}, HERE);
    const QDir dir(path);
    // Each file is synced as it is made, then the directory holding their names.
    Index::initialize(dir.filePath(QStringLiteral("keys")));
    ValuesFile::initialize(dir.filePath(QStringLiteral("values.0")));
    ValuesFile::initialize(dir.filePath(QStringLiteral("values.1")));
    syncDirectoryOrThrow(path);
}

// Deletes the names a generation uses and then the directory itself, which works only once it is
// empty. An unknown or hidden file therefore stays and makes the call throw, after the known files
// are gone. A file that cannot be deleted does not stop the loop; it is reported at the end.
void Store::Inner::remove(const QString& path)
{
    QDir dir(path);
    bool fileFailed = false;
    const QStringList entries = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entryName : entries) {
        if (entryName.startsWith(QLatin1Char('.')))
            continue;
        if (entryName == QLatin1String("keys") || entryName.startsWith(QLatin1String("values."))) {
            if (!dir.remove(entryName)) {
                LOG_WARNING("Could not remove Inner file: ", path, entryName);
                fileFailed = true;
            }
            continue;
        }
        LOG_WARNING("Unknown file found in Inner while trying to remove: ", dir.filePath(entryName));
    }
    if (!QDir().rmdir(path)) {
        LOG_WARNING("Could not remove Inner dir: ", path);
        throw RuntimeException("Could not remove Inner completely", {{"path", path}}, HERE);
    }
    if (fileFailed)
        throw RuntimeException("Could not remove Inner completely", {{"path", path}}, HERE);
}

QString Store::Inner::valuefilePath(int id) const
{
    return QDir(_path).filePath(QStringLiteral("values.%1").arg(id));
}

bool Store::Inner::has(const Key& key) const
{
    return _index->has(key);
}

std::uint64_t Store::Inner::keyCount() const
{
    return _index->keyCount();
}

QList<QByteArray> Store::Inner::keys() const
{
    return _index->keys();
}

QList<QByteArray> Store::Inner::nextKeys(const QByteArray& start, std::uint64_t count) const
{
    return _index->nextKeys(start, count);
}

// A missing key gives 0, which rebuild takes as the sign to skip that key.
std::uint32_t Store::Inner::getLength(const Key& key) const
{
    const Index::Entry entry = _index->get(key);
    return entry.isEmpty() ? 0 : entry.length();
}

// A missing key gives a null QByteArray, while a record that the index names but that does not
// match its entry throws, so callers can tell the two apart.
QByteArray Store::Inner::get(const Key& key) const
{
    const Index::Entry entry = _index->get(key);
    if (entry.isEmpty())
        return QByteArray();
    return getFromValuesFile(entry);
}

// Reads the record an index entry points to and checks its header against that entry before
// handing out the value. The header starts with 4 bytes of magic and 32 bytes of key, so the
// big-endian length begins at byte 36. An entry that points at the wrong place thus ends in an
// exception, not in another key's value. The bytes of the value itself are not checked here.
QByteArray Store::Inner::getFromValuesFile(const Index::Entry& entry) const
{
    if (entry.isEmpty())
        throw RuntimeException("Could not get value from empty Entry", {{"path", _path}}, HERE);
    const auto file = _valuesFiles.find(entry.fileId());
    if (file == _valuesFiles.end())
        throw RuntimeException("Dara::Store corrupted: Could not get value: unknown values file",
                               {{"path", _path}, {"fileId", QString::number(entry.fileId())}}, HERE);
    // The header aside and the value straight into the result, with one read.
    char bytes[ValuesFile::recordHeaderSize];
    QByteArray value = file->second.readRecord(entry.offset(), entry.length(), bytes);
    // Built only for a failure: a read that succeeds spends nothing on it.
    const auto values = [&] {
        return std::map<QString, QString>{{"path", _path}, {"offset", QString::number(entry.offset())}};
    };
    if (std::memcmp(bytes, ValuesFile::valueMagic.constData(), 4) != 0)
        throw RuntimeException("Dara::Store corrupted: Could not get value: Magic header corrupt", values(), HERE);
    const Key key = entry.key();
    if (std::memcmp(bytes + 4, key.data(), Key::size) != 0)
        throw RuntimeException("Dara::Store corrupted: Could not get value: on-disk key does not match", values(),
                               HERE);
    if (bigEndian32(bytes + 36) != entry.length())
        throw RuntimeException("Dara::Store corrupted: Could not get value: encoded size does not match", values(),
                               HERE);
    return value;
}

// Chooses the values file for the next batch and remembers it in _currentValuesFileId. The choice
// stays with one file until that file is far ahead of the smallest, so consecutive batches do not
// keep changing files.
int Store::Inner::currentValuesFileId()
{
    if (_valuesFiles.empty())
        throw RuntimeException("Could not get id for empty list of values files", {{"path", _path}}, HERE);
    const std::uint64_t currentSize = valuesFile(_currentValuesFileId).size();
    int best = _currentValuesFileId;
    std::uint64_t bestSize = currentSize;
    for (const auto& [id, file] : _valuesFiles) {
        const std::uint64_t size = file.size();
        if (size < bestSize) {
            best = id;
            bestSize = size;
        }
    }
    // bestSize starts at currentSize and only falls, so the subtraction cannot wrap. The limit is
    // one byte under 128 MiB: with 200 MiB in the current file and 72 MiB in the smallest, the
    // difference is just above it and the choice moves; with one byte less it stays.
    if (currentSize - bestSize > valuesFileImbalance)
        _currentValuesFileId = best;
    return _currentValuesFileId;
}

// Takes the lowest id that is free both in the map and on the disk, so a file that exists but is
// not open here is passed over, not reused. _currentValuesFileId does not change;
// currentValuesFileId() moves to the new file once the current one is far enough ahead. Throws
// when no id below maxValuesFiles is free.
std::pair<int, ValuesFile*> Store::Inner::createValuesFile()
{
    for (int id = 0; id < maxValuesFiles; ++id) {
        if (_valuesFiles.count(std::uint8_t(id)) != 0 || QFileInfo::exists(valuefilePath(id)))
            continue;
        ValuesFile::initialize(valuefilePath(id));
        // Its name is on the disk before any index entry can point into it.
        syncDirectoryOrThrow(_path);
        auto inserted = _valuesFiles.emplace(std::piecewise_construct, std::forward_as_tuple(std::uint8_t(id)),
                                             std::forward_as_tuple(valuefilePath(id)));
        return {id, &inserted.first->second};
    }
    throw RuntimeException("Unable to create new ValuesFile", {{"path", _path}}, HERE);
}

ValuesFile& Store::Inner::valuesFile(int id)
{
    // The lookup narrows the id to eight bits, which turns -1 into 255, so a negative id is
    // refused by its own test.
    const auto file = _valuesFiles.find(std::uint8_t(id));
    if (id < 0 || file == _valuesFiles.end())
        throw RuntimeException("Dara::Store: no such values file", {{"path", _path}, {"id", QString::number(id)}},
                               HERE);
    return file->second;
}

// Writes a batch and finishes its promises right here. The store's worker calls write() instead,
// which only reports the outcomes, because it has to update its map before the futures finish.
// Outcomes are matched to entries by their position in the batch.
bool Store::Inner::put(const std::list<std::shared_ptr<PutQueueEntry>>& batch)
{
    Outcomes outcomes;
    const bool written = write(batch, outcomes);
    auto outcome = outcomes.begin();
    for (const auto& entry : batch) {
        if (*outcome)
            entry->promise.setException(**outcome);
        else
            entry->promise.setResult();
        ++outcome;
    }
    return written;
}

// Writes the values of a batch, then its index entries, and reports an exception or nothing for
// each entry. The returned bool tells only whether the values were written: it is true even when
// the index refused them all, so success has to be read from outcomes.
bool Store::Inner::write(const std::list<std::shared_ptr<PutQueueEntry>>& batch, Outcomes& outcomes)
{
    outcomes.assign(batch.size(), std::nullopt);
    std::list<std::uint64_t> offsets;
    int id = -1;
    try {
        std::list<Key> keys;
        for (const auto& entry : batch)
            keys.push_back(entry->key);
        // The index is prepared before any value is written, so a failure here fails the batch
        // while the values file is still untouched.
        _index->prepare(keys);
        id = currentValuesFileId();
        offsets = valuesFile(id).put(batch);
    } catch (const RuntimeException& e) {
        // One failure stands for the whole batch. None of its entries gets into the index, so
        // bytes that did reach the values file are not reachable, and older values of the same
        // keys stay in force.
        outcomes.assign(batch.size(), e);
        return false;
    }
    // The index entries only after their values are in the values file.
    std::vector<Index::Insertion> insertions;
    insertions.reserve(batch.size());
    // The offsets come in the order of the batch, so both are walked side by side.
    auto offset = offsets.begin();
    for (const auto& entry : batch)
        insertions.push_back(
            Index::Insertion{entry->key, *offset++, std::uint8_t(id), std::uint32_t(entry->value.size())});
    try {
        outcomes = _index->insert(insertions);
    } catch (const RuntimeException& e) {
        outcomes.assign(batch.size(), e);
    }
    return true;
}

bool Store::Inner::put(const Key& key, const QByteArray& value)
{
    auto entry = std::make_shared<PutQueueEntry>();
    entry->key = key;
    entry->value = value;
    return put(std::list<std::shared_ptr<PutQueueEntry>>{entry});
}

// Copies one record from another generation and indexes it here under the same key and length. The
// source must have the key; rebuild asks getLength first, so the entry is not empty.
void Store::Inner::clone(Inner& source, const Key& key)
{
    const Index::Entry entry = source._index->get(key);
    const auto sourceFile = source._valuesFiles.find(entry.fileId());
    if (sourceFile == source._valuesFiles.end())
        throw RuntimeException("Dara::Store corrupted: Could not clone value: unknown values file",
                               {{"path", source._path}, {"fileId", QString::number(entry.fileId())}}, HERE);
    _index->prepare(key);
    const int id = _currentValuesFileId;
    // The value goes in before its index entry, as in write(), so the index does not name a record
    // that failed to be copied.
    const std::uint64_t offset = valuesFile(id).cloneValue(sourceFile->second, entry);
    _index->insert(key, offset, std::uint8_t(id), entry.length());
}

// Flushes the values files and only then the index, so that an index entry does not become durable
// through this call ahead of its value. A values file that fails does not stop the loop, but the
// index is then left unflushed, and cause keeps the first failure. A caller that wants no cause
// may pass null.
bool Store::Inner::commit(QString* cause)
{
    QString ignored;
    if (!cause)
        cause = &ignored;
    bool flushed = true;
    for (auto& [id, file] : _valuesFiles) {
        if (file.flush())
            continue;
        if (flushed)
            *cause = file.syncFailed() ? file.syncError() : QStringLiteral("the values file is not open");
        flushed = false;
    }
    if (!flushed)
        return false;
    if (_index->flush())
        return true;
    *cause = _index->syncError();
    if (cause->isEmpty())
        *cause = QStringLiteral("the keys file is not open");
    return false;
}

// Goes back to the last good sync in three steps: index entries beyond each file's synced size are
// dropped, the index recovers, then each values file does. A failing step ends the call with
// false; the store then keeps _recoveryPending set and runs the whole sequence again later.
bool Store::Inner::recover(QString* cause)
{
    std::map<std::uint8_t, std::uint64_t> limits;
    for (const auto& [id, file] : _valuesFiles)
        limits[id] = file.syncedSize();
    std::size_t dropped = 0;
    try {
        // First the entries: the disk must never name a record that the cut
        // below takes away.
        dropped = _index->dropEntriesFrom(limits);
    } catch (const RuntimeException& e) {
        *cause = e.message();
        return false;
    }
    if (!_index->recover(cause))
        return false;
    for (auto& [id, file] : _valuesFiles)
        if (!file.recover(cause))
            return false;
    LOG_WARNING("Dropped the values that no good sync covered; they are written again when put again", _path,
                quint64(dropped));
    return true;
}

bool Store::Inner::hasSynced(const Key& key) const
{
    const Index::Entry entry = _index->get(key);
    if (entry.isEmpty())
        return false;
    const auto file = _valuesFiles.find(entry.fileId());
    // The start offset is enough to decide, because the store does not commit while a batch is
    // being written, so a sync does not end inside a half-written record. With 1000 synced bytes,
    // a record at 900 counts and one at 1000 does not.
    return file != _valuesFiles.end() && entry.offset() < file->second.syncedSize();
}

// Adds up the sizes of the values files, record headers included; the index is not counted.
std::uint64_t Store::Inner::rawStorageUsed() const
{
    std::uint64_t total = 0;
    for (const auto& [id, file] : _valuesFiles)
        total += file.size();
    return total;
}

// --- the store -------------------------------------------------------------------

Store::KeyHash::KeyHash()
{
    static_assert(crypto_shorthash_KEYBYTES == 16, "SipHash-2-4 takes a 16-byte key");
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        throw RuntimeException("Dara::Store: libsodium could not be initialised", {}, HERE);
    // Each KeyHash made this way draws its own random key, so the bucket a Key lands in does not
    // follow from its bytes alone. Copies of the hasher carry the same key, which they must for a
    // lookup to find what was inserted.
    crypto_shorthash_keygen(_hashKey.data());
}

std::size_t Store::KeyHash::operator()(const Key& key) const
{
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, key.data(), Key::size, _hashKey.data());
    std::uint64_t hash;
    static_assert(sizeof(hash) == crypto_shorthash_BYTES, "SipHash-2-4 gives 8 bytes");
    // memcpy avoids reading the byte buffer through a pointer to another type. The byte order does
    // not matter, since the hash is used only within this process.
    std::memcpy(&hash, out, sizeof(hash));
    return std::size_t(hash);
}

void Store::initialize(const QString& path)
{
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {{"path", path}}, HERE);
    const QString made = DurableFile::makeDirectories(path);
    if (!made.isEmpty())
        throw RuntimeException("Dara::Store: Could not create path: " + path, {{"path", path}, {"error", made}}, HERE);
    const QDir dir(path);
    Inner::initialize(dir.filePath(QStringLiteral("current")));
    QJsonObject description;
    description.insert(QStringLiteral("type"), QStringLiteral("Dara"));
    description.insert(QStringLiteral("uuid"), ::Store::UUID::generate().toString());
    const QByteArray text = QJsonDocument(description).toJson(QJsonDocument::Indented);
    const QString file = dir.filePath(QStringLiteral("store.json"));
    const QString described = DurableFile::create(file, text, 0666);
    if (!described.isEmpty())
        throw RuntimeException("Could not write config to " + file, {{"error", described}}, HERE);
    // The config last: a store without it does not load, one with it has
    // every other file on the disk. (The INI text QSettings reads.)
    const QString config = dir.filePath(QStringLiteral("config"));
    const QString configured =
        DurableFile::create(config, QByteArrayLiteral("[General]\nType=DaraStore\nVersion=1\n"), 0666);
    if (!configured.isEmpty())
        throw RuntimeException("Dara::Store: Could not write config", {{"path", config}, {"error", configured}}, HERE);
    syncDirectoryOrThrow(path);
}

// Both /data/a and /data/a/ give /data/a.to-be-deleted, a sibling of the store's directory, so the
// marker does not depend on what is left inside it.
QString Store::destructionMarkerPath(const QString& path)
{
    // Cleaned, so that a trailing separator cannot put the marker inside the directory.
    return QDir::cleanPath(path) + QStringLiteral(".to-be-deleted");
}

bool Store::isMarkedForDestruction(const QString& path)
{
    return QFileInfo::exists(destructionMarkerPath(path));
}

Store::Store(const QString& path, QObject* parent)
    : AsyncStore(parent), _path(path), _putQueueMap(0, KeyHash()),
      _destructionPromise(Promise<::Store::DestructionResult>::defaultAbandonMessage()),
      _runner(std::make_unique<ConcurrentRunner>())
{
    _putQueueMap.max_load_factor(1.0f);
    // For an empty path the marker would be a plain .to-be-deleted in the working directory, so
    // that case is left to its own check below. The marker is looked at before the directory, so a
    // marked store is refused even when its content is partly gone.
    if (!path.isEmpty() && isMarkedForDestruction(path))
        throw RuntimeException("Store is marked for destruction", {{"path", path}}, HERE);
    if (path.isEmpty())
        throw RuntimeException("Can not create a Dara::Store with empty path", {}, HERE);
    const std::map<QString, QString> values{{"path", path}};
    const QFileInfo info(path);
    if (!info.exists())
        throw RuntimeException("Path does not exist: " + path, values, HERE);
    if (!info.isDir())
        throw RuntimeException("Dara::Store: Path should point towards a directory", values, HERE);
    QDir dir(path);
    const QFileInfo configInfo(dir.filePath(QStringLiteral("config")));
    if (!configInfo.exists() || !configInfo.isFile())
        throw RuntimeException("Dara::Store: Missing config file", values, HERE);
    {
        const QSettings config(configInfo.filePath(), QSettings::IniFormat);
        // A missing setting reads as an empty string and so fails the comparison, here and for the
        // version.
        if (config.value(QStringLiteral("Type")).toString() != QLatin1String("DaraStore"))
            throw RuntimeException("Dara::Store: invalid config file", values, HERE);
        if (config.value(QStringLiteral("Version")).toString() != QLatin1String("1"))
            throw RuntimeException("Dara::Store: unsupported version", values, HERE);
    }
    // The ordinary case: "current" is there and gets opened. A leftover "next" or "previous"
    // beside it is ignored here and removed by the next clean that rebuilds.
    const QFileInfo current(generationPath(QStringLiteral("current")));
    if (current.exists() && current.isDir()) {
        _inner = std::make_shared<Inner>(current.filePath());
        return;
    }

    // A swap was interrupted between its renames: put "next" in place for the
    // next load.
    const QFileInfo next(generationPath(QStringLiteral("next")));
    if (next.exists() && next.isDir()) {
        // Even when the rename succeeds, this load ends in the exception below; only the next
        // attempt opens the new "current". rmdir removes an empty directory only, so a "previous"
        // that still holds files stays and is logged.
        if (!dir.rename(QStringLiteral("next"), QStringLiteral("current")))
            throw RuntimeException("Dara::Store: could not move next into place", values, HERE);
        syncDirectory(path);
        const QString previous = generationPath(QStringLiteral("previous"));
        if (QFileInfo::exists(previous) && !QDir().rmdir(previous))
            LOG_ERROR("Could not remove previous directory", previous);
    }
    LOG_VERBOSE("Missing current dir:", _path);
    throw RuntimeException("Dara::Store: missing current dir", values, HERE);
}

// Shuts down in a fixed order: the last commit runs while the store is still open, then _open
// falls and the waiters are woken, the worker is joined, and the background tasks end before the
// generation is closed. _mutex is not held during the join or the end of the tasks, because the
// worker and the tasks need it to finish.
Store::~Store()
{
    commit();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Changed under _mutex, so that a waiter cannot test the flag, find it still true and then
        // miss the notification.
        _open = false;
        _workerCondition.notify_all();
        _spaceCondition.notify_all();
        _batchCondition.notify_all();
    }
    if (_worker.joinable())
        _worker.join();
    // Running keys() and clean() tasks end before the generation goes.
    _runner.reset();

    std::shared_ptr<Inner> inner;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // _inner is read under either mutex, so replacing it takes both, _mutex first.
        // rawStorageUsed() holds only _generationMutex; the other readers hold _mutex.
        std::lock_guard<std::mutex> generation(_generationMutex);
        inner.swap(_inner);
    }
    inner.reset();

    if (_markedForDestruction.load()) {
        QDir current(generationPath(QStringLiteral("current")));
        try {
            // The first file that cannot be removed ends the sequence. The failure becomes the
            // result of the promise, not an exception, since an exception must not leave a
            // destructor.
            if (!current.remove(QStringLiteral("keys")))
                throw RuntimeException("Could not remove keys file while destroying Dara::Store", {{"path", _path}},
                                       HERE);
            if (!current.remove(QStringLiteral("values.0")))
                throw RuntimeException("Could not remove values.0 while destroying Dara::Store", {{"path", _path}},
                                       HERE);
            if (!current.remove(QStringLiteral("values.1")))
                throw RuntimeException("Could not remove values.1 while destroying Dara::Store", {{"path", _path}},
                                       HERE);
            _destructionPromise.setResult(::Store::DestructionResult());
        } catch (const RuntimeException& e) {
            _destructionPromise.setResult(::Store::DestructionResult(
                e.withFrame(QStringLiteral("Could not destroy all resources"), {}, HERE).event()));
        }
    }
}

QString Store::generationPath(const QString& name) const
{
    return QDir(_path).filePath(name);
}

void Store::setInner(std::shared_ptr<Inner> inner)
{
    std::lock_guard<std::mutex> generation(_generationMutex);
    // The swap moves the old generation into the parameter, which outlives the lock guard, so
    // closing its files does not happen under _generationMutex.
    _inner.swap(inner);
    // The old generation closes here, or with the last rawStorageUsed() using it.
}

// Needs _mutex held. The map covers entries waiting in _putQueue and also those the worker has
// taken but not finished, so a value stays readable while it is being written.
Store::Entry Store::findPutQueueEntry(const Key& key) const
{
    const auto found = _putQueueMap.find(key);
    return found == _putQueueMap.end() ? nullptr : found->second;
}

bool Store::storedValueEquals(const Key& key, const QByteArray& value) const
{
    if (!_inner || _inner->getLength(key) != std::uint32_t(value.size()))
        return false;
    if (value.isEmpty())
        return true;
    // Reached only when the lengths agree, so most differing values are told apart by the index
    // alone. A stored record that cannot be read counts as different, so that putting its value
    // again writes a new record.
    try {
        return _inner->get(key) == value;
    } catch (const RuntimeException&) {
        return false;
    }
}

QFuture<bool> Store::has(const QByteArray& key) const
{
    try {
        const Key daraKey(key);
        std::lock_guard<std::mutex> lock(_mutex);
        // A queued put already counts as present, before the worker has written it.
        if (findPutQueueEntry(daraKey))
            return finished(true);
        if (!_inner)
            return failure<bool>(noGenerationMessage);
        // Until the recovery from a failed sync, only what a good sync covered.
        if (_recoveryPending)
            return finished(_inner->hasSynced(daraKey));
        return finished(_inner->has(daraKey));
    } catch (const Exception& e) {
        return failure<bool>(e);
    } catch (const std::exception& e) {
        return failure<bool>(asRuntimeException(e));
    }
}

QFuture<QByteArray> Store::get(const QByteArray& key) const
{
    const Key daraKey(key);
    try {
        std::unique_lock<std::mutex> lock(_mutex);
        // A queued value is newer than what the generation holds, so the queue is asked first. The
        // lock is released before the future is built, which needs nothing shared.
        if (const Entry queued = findPutQueueEntry(daraKey)) {
            QByteArray value = queued->value;
            lock.unlock();
            return finished(std::move(value));
        }
        if (!_inner)
            return failure<QByteArray>(noGenerationMessage);
        // Until the recovery has run, a record that no good sync covered reads like a missing key,
        // with a null value.
        if (_recoveryPending && !_inner->hasSynced(daraKey))
            return finished(QByteArray());
        QByteArray value = _inner->get(daraKey);
        lock.unlock();
        return finished(std::move(value));
    } catch (const Exception& e) {
        return failure<QByteArray>(e);
    } catch (const std::exception& e) {
        return failure<QByteArray>(asRuntimeException(e));
    }
}

// Queues a write and returns a future that the worker finishes; a put that needs no write returns
// at once. The questions about the key are settled under one hold of _mutex and asked again after
// waiting for space, because the queue, the generation and _open may have changed while the lock
// was released.
QFuture<void> Store::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    const Key daraKey(key);
    try {
        std::unique_lock<std::mutex> lock(_mutex);
        Entry queued;
        for (;;) {
            // After a failed sync the index may name records that never
            // reached the disk: the recovery drops them before this put asks
            // whether the key is stored.
            if (_recoveryPending) {
                // The recovery changes files that the worker may be writing to, so the running
                // batch has to end first. If another thread recovered during the wait,
                // recoverLocked returns true at once.
                _batchCondition.wait(lock, [this] { return !_batchInFlight || !_open; });
                if (!_open)
                    return failure<void>(shuttingDownMessage);
                QString cause;
                if (!recoverLocked(&cause))
                    return failure<void>(withCause(recoveryFailedMessage, cause, _path));
            }
            queued = findPutQueueEntry(daraKey);
            // Without overwrite, a queued or stored value for the key is enough, whatever its
            // bytes. The future returned here does not wait for a queued one to be written.
            if (!overwrite && (queued || (_inner && _inner->has(daraKey))))
                return finished();
            if (queued) {
                // The same value is already on its way, so both callers share one write and one
                // future.
                if (queued->value == value)
                    return queued->promise.future();
            } else if (storedValueEquals(daraKey, value)) {
                return finished();
            }
            // Refused here, one put alone, rather than by the batch write,
            // which would fail every other put of its batch.
            if (value.isEmpty())
                return failure<void>(emptyValueMessage);
            if (daraKey.isNull())
                return failure<void>(nullKeyMessage);
            if (!_open)
                return failure<void>(shuttingDownMessage);
            if (!_inner)
                return failure<void>(noGenerationMessage);
            // The limit is tested before the new value is added, so the queue may go over it by
            // one value. A single value larger than the limit still gets in and does not wait
            // forever.
            if (_queuedBytes.load() <= maxQueuedBytes)
                break;
            // The queue may have changed meanwhile: look at the key again.
            _spaceCondition.wait(lock);
            if (!_open)
                return failure<void>(shuttingDownMessage);
        }

        // Called before the queue is touched: if no thread can be started this throws, and the put
        // fails with nothing half queued. The worker needs _mutex to look at the queue, so by the
        // time it does the new entry is there.
        wakeWorker();
        if (queued) {
            // The older entry is never written; its future fails with the
            // abandon message once the map lets go of it below. If the worker
            // has taken it already, it is written and this one follows.
            const auto older = std::find(_putQueue.begin(), _putQueue.end(), queued);
            if (older != _putQueue.end()) {
                _putQueue.erase(older);
                _queuedBytes -= std::uint64_t(queued->value.size());
            }
        }
        auto entry = std::make_shared<PutQueueEntry>();
        entry->key = daraKey;
        entry->value = value;
        const QFuture<void> future = entry->promise.future();
        // The map now names the newest entry for the key. With the older one taken out above, the
        // queue holds at most one entry per key, so a batch does not carry a key twice.
        _putQueueMap[daraKey] = entry;
        _putQueue.push_back(entry);
        _queuedBytes += std::uint64_t(value.size());
        queued.reset();
        return future;
    } catch (const Exception& e) {
        return failure<void>(e);
    } catch (const std::exception& e) {
        return failure<void>(asRuntimeException(e));
    }
}

QFuture<long long> Store::keyCount() const
{
    try {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_inner)
            return failure<long long>(noGenerationMessage);
        return finished((long long)_inner->keyCount());
    } catch (const Exception& e) {
        return failure<long long>(e);
    }
}

QFuture<List<QByteArray>> Store::nextKeys(const QByteArray& key, unsigned long count) const
{
    try {
        // An empty key means the very start, which in the order of the keys is 32 zero bytes.
        const QByteArray start = key.isEmpty() ? QByteArray(Key::size, '\0') : key;
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_inner)
            return failure<List<QByteArray>>(noGenerationMessage);
        return finished(List<QByteArray>(_inner->nextKeys(start, count)));
    } catch (const Exception& e) {
        return failure<List<QByteArray>>(e);
    } catch (const std::exception& e) {
        return failure<List<QByteArray>>(asRuntimeException(e));
    }
}

QFuture<List<QByteArray>> Store::keys() const
{
    // Reading the whole index may take long, so it runs as a task and not on the caller's thread.
    // The task holds _mutex for the whole read, so puts and gets wait for it.
    return _runner->run([this]() -> List<QByteArray> {
        try {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_inner)
                throw RuntimeException(noGenerationMessage, {}, HERE);
            return List<QByteArray>(_inner->keys());
        } catch (const std::bad_alloc& e) {
            throw asRuntimeException(e);
        }
    });
}

QFuture<void> Store::commit()
{
    try {
        std::unique_lock<std::mutex> lock(_mutex);
        // The values files are flushed before the index. A batch written in
        // between would have its index entries made durable ahead of its
        // values (after a power loss they would read as damaged records), so
        // the batch being written finishes first and the next one waits until
        // the index is flushed.
        ++_commitsWaiting;
        // Runs on each way out of commit(), and before the lock is released because it is declared
        // after it, so the counter and the queue are touched under _mutex. Only the last waiting
        // commit restarts the writer. The catch keeps a failed thread start from escaping a
        // destructor.
        struct Resume {
            Store& store;
            ~Resume()
            {
                if (--store._commitsWaiting == 0 && !store._putQueue.empty() && store._open) {
                    try {
                        store.wakeWorker();
                    } catch (const std::exception& e) {
                        const QString what = QString::fromLocal8Bit(e.what());
                        LOG_ERROR("Dara: commit(): could not restart the writer", what);
                    }
                }
            }
        } resume{*this};
        // Waits only for the batch being written. Entries still in the queue are not part of this
        // commit; batchAvailable() holds them back until it is done.
        _batchCondition.wait(lock, [this] { return !_batchInFlight; });
        if (!_inner)
            return failure<void>(noGenerationMessage);
        QString cause;
        if (_recoveryPending && !recoverLocked(&cause))
            return failure<void>(withCause(commitFailedMessage, cause, _path));
        if (!_inner->commit(&cause)) {
            // Nothing written since the last good sync is acknowledged, by
            // this commit or any later one: the recovery drops it now, so
            // that what is put again is written again.
            LOG_WARNING("Dara: a commit failed; what was written since the last good sync is dropped", _path, cause);
            // Set before the attempt, so that if the recovery fails too, has() and get() go on
            // hiding unsynced records and the next write tries the recovery first.
            _recoveryPending = true;
            QString why;
            if (!recoverLocked(&why))
                LOG_WARNING("Dara: the recovery from a failed sync failed; it is tried again before the next write",
                            _path, why);
            return failure<void>(withCause(commitFailedMessage, cause, _path));
        }
        // A generation swapped in whose name did not reach the disk then.
        if (_directoryUnsynced) {
            // The generation's files are durable by now, but the commit is not acknowledged until
            // the name "current" is as well.
            if (!syncDirectory(_path))
                return failure<void>(RuntimeException(commitFailedMessage, {{"path", _path}}, HERE));
            _directoryUnsynced = false;
        }
        return finished();
    } catch (const Exception& e) {
        return failure<void>(e);
    }
}

QFuture<unsigned long> Store::rawStorageUsed() const
{
    std::shared_ptr<Inner> inner;
    {
        // Takes only _generationMutex, so the caller does not wait behind a commit or a clean that
        // holds _mutex. The copied pointer keeps the generation open even if a swap replaces it
        // meanwhile.
        std::lock_guard<std::mutex> generation(_generationMutex);
        inner = _inner;
    }
    if (!inner)
        return failure<unsigned long>(QStringLiteral("rawStorageUsed() called before inner is initialized"));
    return finished((unsigned long)inner->rawStorageUsed());
}

QThread* Store::runningOn() const
{
    return nullptr;
}

void Store::emptySpace()
{
    throw RuntimeException("emptySpace() not implemented.", {}, HERE);
}

void Store::checkAndFix()
{
    throw RuntimeException("checkAndFix() is not implemented.", {}, HERE);
}

void Store::setWorkerIdleLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // With a limit of zero the worker's wait would return at once, and a worker whose entries are
    // held back by a clean would spin. A worker that is already waiting goes by the new limit
    // after its present slice of at most a second.
    _workerIdleLimit = std::max(limit, std::chrono::milliseconds(1));
    _workerCondition.notify_all();
}

bool Store::isWorkerRunning() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _workerRunning;
}

// Runs the pending recovery, if there is one. Needs _mutex held and no batch in flight, because it
// changes the files the worker writes to. The flag falls only after full success, so the next put,
// commit, batch or rebuild tries again.
bool Store::recoverLocked(QString* cause)
{
    if (!_recoveryPending)
        return true;
    if (!_inner) {
        *cause = noGenerationMessage;
        return false;
    }
    if (!_inner->recover(cause))
        return false;
    _recoveryPending = false;
    LOG_INFO("Dara: recovered from a failed sync", _path);
    return true;
}

// --- the worker ------------------------------------------------------------------

bool Store::batchAvailable() const
{
    // Entries are held back during a clean's copying and while a commit waits or flushes. Whoever
    // ends such a state has to call wakeWorker() if entries are queued, as both Resume helpers do.
    return !_putQueue.empty() && !_cleaning && _commitsWaiting == 0;
}

// Makes sure a worker is there to look at the queue: it notifies a running one or starts a new
// thread. Needs _mutex held, and throws when no thread can be started.
void Store::wakeWorker()
{
    if (_workerRunning) {
        _workerCondition.notify_one();
        return;
    }
    // A thread left in _worker has ended its loop (it cleared _workerRunning
    // under this lock and takes it no more), so joining cannot wait for us.
    if (_worker.joinable())
        _worker.join();
    // Set before the thread starts, so that later callers see a worker and do not start a second
    // one. If the start fails the flag is taken back, and the next call tries again.
    _workerRunning = true;
    try {
        _worker = std::thread([this] { workerThreadLoop(); });
    } catch (...) {
        _workerRunning = false;
        throw;
    }
}

// The thread that writes the store's batches. It holds _mutex except while it waits or a batch is
// being written, so the queue and flags it tests do not change between steps. It ends when the
// store closes or after an idle stretch with an empty queue; a later put starts a new one.
void Store::workerThreadLoop()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(_mutex);
    Clock::time_point lastBatch = Clock::now();
    while (_open) {
        if (!batchAvailable()) {
            // The wait is cut into slices of at most a second: with a limit of 5 s the thread
            // wakes about five times before it ends, with 200 ms after a single slice.
            const auto slice = std::min<std::chrono::milliseconds>(_workerIdleLimit, std::chrono::seconds(1));
            _workerCondition.wait_until(lock, Clock::now() + slice, [this] { return !_open || batchAvailable(); });
            if (!_open)
                break;
            if (!batchAvailable()) {
                // Only an empty queue lets the thread end: entries held back
                // by a clean or a commit are written once it is done.
                if (_putQueue.empty() && Clock::now() - lastBatch >= _workerIdleLimit)
                    break;
                continue;
            }
        }
        lastBatch = Clock::now();

        Batch batch;
        std::uint64_t bytes = 0;
        // The sum is tested before an entry is added, so the last value may take the batch over
        // maxBatchBytes, and a value larger than that still gets written.
        while (!_putQueue.empty() && (batch.empty() || bytes <= maxBatchBytes)) {
            bytes += std::uint64_t(_putQueue.front()->value.size());
            batch.push_back(std::move(_putQueue.front()));
            _putQueue.pop_front();
        }
        // Bytes leave the count when they are taken, not when they are written, so puts waiting
        // for space can queue while this batch is on its way. The entries stay in _putQueueMap,
        // where reads still find them.
        _queuedBytes -= bytes;
        _spaceCondition.notify_all();
        // This copy keeps the generation alive while the lock is released below.
        const std::shared_ptr<Inner> inner = _inner;
        Inner::Outcomes outcomes;
        QString cause;
        if (_recoveryPending && !recoverLocked(&cause)) {
            // Nothing is written before the recovery from a failed sync.
            outcomes.assign(batch.size(), withCause(recoveryFailedMessage, cause, _path));
        } else {
            // Commits, cleans and recoveries wait for this flag, not for the lock, which is
            // released so that reads and puts go on during the write.
            _batchInFlight = true;
            lock.unlock();
            outcomes = writeBatch(inner, batch);
            lock.lock();
        }

        // The map lets go of the batch before its futures finish, so that a
        // put seen failing is no longer read from the queue.
        for (const Entry& entry : batch) {
            const auto found = _putQueueMap.find(entry->key);
            // A newer put for the same key may have replaced this entry while it was being
            // written. The map then belongs to the newer entry and is left alone.
            if (found != _putQueueMap.end() && found->second == entry)
                _putQueueMap.erase(found);
        }
        auto outcome = outcomes.begin();
        for (const Entry& entry : batch) {
            if (outcome != outcomes.end() && *outcome)
                entry->promise.setException(**outcome);
            else
                entry->promise.setResult();
            if (outcome != outcomes.end())
                ++outcome;
        }
        // Lowered only after the futures are finished, so a commit or clean that waited for it
        // finds the batch fully settled.
        _batchInFlight = false;
        _batchCondition.notify_all();
    }
    _workerRunning = false;
    _batchCondition.notify_all();
}

// Runs without _mutex. An exception leaving a std::thread would end the process, so each failure
// becomes the outcome of the whole batch instead. A RuntimeException is kept as it is; other
// exceptions are turned into one, the type that outcomes hold.
Store::Inner::Outcomes Store::writeBatch(const std::shared_ptr<Inner>& inner, const Batch& batch)
{
    Inner::Outcomes outcomes;
    // Nothing may leave this thread: every failure ends in the batch's futures.
    try {
        if (!inner)
            outcomes.assign(batch.size(), RuntimeException(noGenerationMessage, {}, HERE));
        else
            inner->write(batch, outcomes);
        return outcomes;
    } catch (const RuntimeException& e) {
        LOG_WARNING("Dara worker encountered exception: ", e.message());
        outcomes.assign(batch.size(), e);
    } catch (const Exception& e) {
        LOG_WARNING("Dara worker encountered exception: ", e.message());
        outcomes.assign(batch.size(), RuntimeException(e.event()));
    } catch (const std::exception& e) {
        const QString what = QString::fromLocal8Bit(e.what());
        LOG_WARNING("Dara worker encountered exception: ", what);
        outcomes.assign(batch.size(), asRuntimeException(e));
    } catch (...) {
        LOG_WARNING("Dara worker encountered an unknown exception");
        outcomes.assign(batch.size(), RuntimeException("Dara::Store: unknown failure while writing", {}, HERE));
    }
    return outcomes;
}

// --- clean -----------------------------------------------------------------------

QFuture<void> Store::clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator)
{
    if (!iterator)
        return failure<void>(QStringLiteral("Dara::clean: no iterator"));
    // The task's own copy of the iterator pointer keeps the iterator alive until the task ends.
    return _runner->longRun([this, iterator] {
        try {
            cleanTask(iterator);
        } catch (const Exception&) {
            throw;
        } catch (const std::exception& e) {
            throw asRuntimeException(e);
        }
    });
}

// Decides whether a rebuild is worthwhile and, if so, lets the writer finish its queue, holds it
// back and rebuilds. _cleanMutex is held to the end, so a second clean waits and cannot meet the
// first one's "next" directory.
void Store::cleanTask(const std::shared_ptr<AsyncStore::IteratorInterface>& iterator)
{
    std::lock_guard<std::mutex> oneClean(_cleanMutex);
    List<QByteArray> keep = iterator->nextKeys(cleanPageSize);

    std::shared_ptr<Inner> current;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_open)
            throw RuntimeException(shuttingDownMessage, {}, HERE);
        current = _inner;
    }
    if (!current)
        throw RuntimeException(noGenerationMessage, {}, HERE);
    // The index locks itself; readers and writers go on meanwhile.
    const QList<QByteArray> stored = current->nextKeys(QByteArray(), cleanPageSize);
    // Let go here, because this reference would otherwise keep the old generation open past the
    // swap.
    current.reset();

    if (keep.size() < cleanPageSize && stored.size() < cleanPageSize) {
        // A page shorter than asked for is taken as the whole list, so the two can be compared.
        // With 1000 stored keys the threshold is 50: if 970 are kept and 30 would go, the clean
        // ends without a rebuild. Below 20 stored keys the threshold is 0, and the rebuild goes
        // ahead whatever the count.
        const int threshold = stored.size() / 20;
        if (keep.size() > stored.size() - threshold) {
            const QSet<QByteArray> kept(keep.begin(), keep.end());
            // Counted key by key and not taken from the two sizes, because keep may name keys that
            // the store does not have.
            const auto dropped = std::count_if(stored.begin(), stored.end(),
                                               [&kept](const QByteArray& key) { return !kept.contains(key); });
            // Less than 5 % of the keys would go.
            if (dropped < threshold)
                return;
        }
    }

    std::unique_lock<std::mutex> lock(_mutex);
    // Puts queued before the clean reach the current generation first, so
    // that the kept ones are copied; later puts wait in the queue until the
    // new generation is in place.
    if (!_putQueue.empty() && _open)
        wakeWorker();
    // The wait releases _mutex, which the worker needs to empty the queue.
    _batchCondition.wait(lock, [this] { return !_open || (_putQueue.empty() && !_batchInFlight); });
    if (!_open)
        throw RuntimeException(shuttingDownMessage, {}, HERE);
    // The kept values are copied only from records that a good sync covered.
    QString cause;
    if (_recoveryPending && !recoverLocked(&cause))
        throw withCause(recoveryFailedMessage, cause, _path);
    // From here batchAvailable() is false, so the old generation gets no new records while it is
    // copied, even though rebuild releases _mutex between pages. Reads go on using the old
    // generation, and puts collect in the queue.
    _cleaning = true;
    // Declared after lock, so it runs while _mutex is held, on success and on failure. This relies
    // on rebuild leaving with the lock held on each path.
    struct Resume {
        Store& store;
        ~Resume()
        {
            store._cleaning = false;
            if (!store._putQueue.empty() && store._open) {
                try {
                    store.wakeWorker();
                } catch (const std::exception& e) {
                    const QString what = QString::fromLocal8Bit(e.what());
                    LOG_ERROR("Dara: clean(): could not restart the writer", what);
                }
            }
        }
    } resume{*this};
    rebuild(lock, std::move(keep), iterator);
}

// Copies the kept keys page by page into a new generation, syncs it and swaps it in. Enters and
// leaves with the lock held. The copying does not change "current", so a failure before the swap
// costs only the copy.
void Store::rebuild(std::unique_lock<std::mutex>& lock, List<QByteArray> keep,
                    const std::shared_ptr<AsyncStore::IteratorInterface>& iterator)
{
    if (!_inner)
        throw RuntimeException(noGenerationMessage, {}, HERE);
    const QString next = generationPath(QStringLiteral("next"));
    // Leftovers of an interrupted clean or swap; "current" is complete.
    removeLeftover(next);
    removeLeftover(generationPath(QStringLiteral("previous")));

    Inner::initialize(next);
    try {
        // Lives only inside the try block, so its files are closed before the directory is removed
        // after a failure, or opened again by the swap.
        Inner fresh(next);
        while (!keep.isEmpty()) {
            for (const QByteArray& bytes : keep) {
                if (QThread::currentThread()->isInterruptionRequested())
                    throw RuntimeException("Thread was asked to interrupt", {}, HERE);
                const Key key(bytes);
                // A key named twice is copied once; one the store lacks is skipped.
                if (fresh.has(key) || _inner->getLength(key) == 0)
                    continue;
                fresh.clone(*_inner, key);
            }
            // Released while the iterator fetches its next page, so that reads go on and puts can
            // queue. The catch takes it again because the Resume in cleanTask changes shared state
            // while the exception passes.
            lock.unlock();
            try {
                keep = iterator->nextKeys(cleanPageSize);
            } catch (...) {
                lock.lock();
                throw;
            }
            lock.lock();
            // The store may have begun to close while the lock was released.
            if (!_open)
                throw RuntimeException(shuttingDownMessage, {}, HERE);
        }
        QString cause;
        // The copy has to be synced before a rename makes it "current"; otherwise a power loss
        // could leave the name on an incomplete generation.
        if (!fresh.commit(&cause))
            throw withCause(commitFailedMessage, cause, next);
    } catch (...) {
        if (!QDir(next).removeRecursively())
            LOG_ERROR("Dara: clean(): Could not remove next", next);
        throw;
    }
    swapGenerations();
}

// Moves "current" to "previous" and "next" to "current", keeping the old generation until the new
// one has opened, so that the renames can be undone. Runs under _mutex, so has(), get() and put()
// do not meet the moment without a generation; rawStorageUsed() can, and then returns a failure.
void Store::swapGenerations()
{
    const std::map<QString, QString> values{{"path", _path}};
    const QString current = generationPath(QStringLiteral("current"));
    const QString next = generationPath(QStringLiteral("next"));
    const QString previous = generationPath(QStringLiteral("previous"));
    // A failure to reopen is only logged, so that the exception thrown after it still tells what
    // went wrong first. _inner then stays null, and calls that need it fail with
    // noGenerationMessage.
    const auto reopenCurrent = [&] {
        try {
            setInner(std::make_shared<Inner>(current));
        } catch (const RuntimeException& e) {
            LOG_ERROR("Dara: clean(): Could not reopen current", _path, e.message());
        }
    };
    QDir dir(_path);

    // Drops the store's hold on the old generation before its directory is renamed.
    setInner(nullptr);
    if (!dir.rename(QStringLiteral("current"), QStringLiteral("previous"))) {
        // "current" is untouched: drop what was built and go on with it.
        if (!QDir(next).removeRecursively())
            LOG_ERROR("Dara: clean(): Could not remove next", next);
        reopenCurrent();
        throw RuntimeException("Dara::clean: Could not move next to current", values, HERE);
    }
    if (!dir.rename(QStringLiteral("next"), QStringLiteral("current"))) {
        // Undoes the first rename. The generation that was built stays under "next" until a later
        // clean removes it as a leftover.
        if (!dir.rename(QStringLiteral("previous"), QStringLiteral("current")))
            throw RuntimeException("Could not move previous back to current. Store is non-functional at this point.",
                                   values, HERE);
        _directoryUnsynced = !syncDirectory(_path);
        reopenCurrent();
        throw RuntimeException("Dara::clean: Could not move next to current", values, HERE);
    }
    // Until the directory is synced the disk may still name the old
    // generation "current"; the next commit tries again when this fails.
    _directoryUnsynced = !syncDirectory(_path);
    try {
        setInner(std::make_shared<Inner>(current));
    } catch (const RuntimeException& e) {
        // The new generation does not open: put the old one back.
        if (dir.rename(QStringLiteral("current"), QStringLiteral("next"))
            && dir.rename(QStringLiteral("previous"), QStringLiteral("current"))) {
            // Both renames worked, so the old generation is "current" again and the one that did
            // not open waits under "next" for a later clean to remove it. If either rename fails,
            // the store is left without an open generation.
            _directoryUnsynced = !syncDirectory(_path);
            reopenCurrent();
        }
        throw e.withFrame("Dara::clean: Could not open the new generation", values, HERE);
    }
    try {
        // A failure is only logged, because the new generation is already in use; the next rebuild
        // removes what is left of "previous".
        Inner::remove(previous);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Dara: clean(): Could not remove previous inner", _path, e.message());
    }
}

// --- destruction -----------------------------------------------------------------

QFuture<::Store::DestructionResult> Store::markForDestruction()
{
    const QString marker = destructionMarkerPath(_path);
    // A later call leaves the marker alone and returns a future of the same promise.
    if (QFileInfo::exists(marker))
        return _destructionPromise.future();
    QFile file(marker);
    if (!file.open(QIODevice::WriteOnly))
        throw RuntimeException("Could not create destruction marker file for Dara::Store.", {{"path", marker}}, HERE);
    const qint64 written = file.write(QByteArray(10, '\n'));
    if (written <= 0)
        throw RuntimeException("Could not write to destruction marker file for Dara::Store.", {{"path", marker}},
                               HERE);
    file.close();
    if (!QFileInfo::exists(marker))
        throw RuntimeException("Could not verify destruction marker file for Dara::Store.", {{"path", marker}}, HERE);
    // Set only once the marker is known to exist. Nothing is deleted yet: the store goes on
    // working, and its destructor removes the files and finishes the promise.
    _markedForDestruction = true;
    return _destructionPromise.future();
}

} // namespace Dara
