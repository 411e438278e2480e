/*
 * Keeps one directory of an in-memory tree: a name, a UTC time, a total size and a shared map of
 * children by name, null when there are none. Copies share the map. Changes to children go through
 * update, which follows the path recursively, alters a map in place when it has one holder and
 * otherwise works on a copy. Along that path it adjusts sizes and clears content keys; putEntryMap
 * later fills in missing keys from the bottom up, and serialize builds on it. Path lookup can
 * return the directory itself, so a shared pointer must own it.
 */
#include "Pylvan/Model/Dir.h"

#include "Pylvan/Model/ArchivedDir.h"
#include "Pylvan/Model/EntryMapCache.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QHash>
#include <QTimeZone>

#include <functional>

// AtomicByteArray

Dir::AtomicByteArray& Dir::AtomicByteArray::operator=(const QByteArray& bytes)
{
    QMutexLocker lock(&_mutex);
    _bytes = bytes;
    return *this;
}

Dir::AtomicByteArray& Dir::AtomicByteArray::operator=(const AtomicByteArray& other)
{
    if (&other == this)
        return *this;
    // Copies the other value under its own lock and releases that before taking this one. Holding
    // both would let a = b and b = a on two threads wait for each other.
    const QByteArray bytes = other;
    QMutexLocker lock(&_mutex);
    _bytes = bytes;
    return *this;
}

void Dir::AtomicByteArray::clear()
{
    QMutexLocker lock(&_mutex);
    _bytes.clear();
}

bool Dir::AtomicByteArray::operator==(const QByteArray& bytes) const
{
    QMutexLocker lock(&_mutex);
    return _bytes == bytes;
}

bool Dir::AtomicByteArray::operator==(const AtomicByteArray& other) const
{
    if (&other == this)
        return true;
    // Takes a snapshot first, so the two locks are not held together; the other side may change
    // before the comparison ends.
    const QByteArray bytes = other;
    return *this == bytes;
}

bool Dir::AtomicByteArray::isEmpty() const
{
    QMutexLocker lock(&_mutex);
    return _bytes.isEmpty();
}

int Dir::AtomicByteArray::size() const
{
    QMutexLocker lock(&_mutex);
    return _bytes.size();
}

Dir::AtomicByteArray::operator QByteArray() const
{
    QMutexLocker lock(&_mutex);
    return _bytes;
}

// Construction

Dir::Dir(const QString& name, const QDateTime& modificationTime, const QByteArray& entryMapKey)
    : _name(name), _modificationTime(modificationTime), _entryMapKey(entryMapKey)
{
    if (name.isEmpty())
        throw RuntimeException("Cannot create Dir with empty name", {}, HERE);
    if (!isUtc(modificationTime))
        throw RuntimeException("Cannot create Dir with invalid modification time", {}, HERE);
}

// A shallow copy: the child map is shared, which raises its holder count and so makes the next
// update of either directory copy the map first. The shared_from_this base takes no ownership from
// other; the copy gets its own from the pointer that make_shared returns.
Dir::Dir(const Dir& other)
    : Entry(other),
      std::enable_shared_from_this<Dir>(other),
      _name(other._name),
      _modificationTime(other._modificationTime),
      _totalFilesize(other._totalFilesize),
      _entries(other._entries),
      _entryMapKey(other._entryMapKey)
{
}

std::shared_ptr<Dir> Dir::create(const QString& name, const QDateTime& modificationTime, const EntryMapPtr& entries,
                                 const QByteArray& entryMapKey)
{
    if (!entries && !entryMapKey.isEmpty())
        throw RuntimeException("Content key must be empty for nulled EntryMap", {}, HERE);
    auto dir = std::make_shared<Dir>(name, modificationTime, entryMapKey);
    // An empty map is left as null, so having no children takes one form; a given key is still
    // kept.
    if (entries && !entries->isEmpty()) {
        dir->_entries = entries;
        quint64 total = 0;
        // A subdirectory contributes its own total, so summing the direct children covers the
        // whole subtree.
        for (const EntryPtr& entry : *entries)
            total += entry->filesize();
        dir->_totalFilesize = total;
    }
    return dir;
}

std::shared_ptr<Entry> Dir::copy() const
{
    return copyDir();
}

std::shared_ptr<Dir> Dir::copyDir() const
{
    return std::make_shared<Dir>(*this);
}

Stat Dir::stat(bool writable) const
{
    Stat result;
    result.type = Stat::Dir;
    result.size = 0;
    result.childCount = _entries ? qint32(_entries->size()) : 0;
    result.modificationTime = _modificationTime;
    result.writable = writable;
    result.special = false;
    result.key = _entryMapKey;
    return result;
}

void Dir::name(const QString& name)
{
    if (name.isEmpty())
        throw RuntimeException("Cannot create Dir with empty name", {}, HERE);
    // The key is left alone: it belongs to the map of children, which does not hold this name.
    _name = name;
}

void Dir::modificationTime(const QDateTime& time)
{
    if (!isUtc(time))
        throw RuntimeException("Cannot create Dir with invalid modification time", {}, HERE);
    _modificationTime = time;
}

// Accessors

QMap<QString, EntryPtr> Dir::entries() const
{
    return _entries ? *_entries : EntryMap();
}

EntryPtr Dir::entryByName(const QString& name) const
{
    if (!_entries)
        return nullptr;
    return _entries->value(name);
}

quint64 Dir::recursiveEntryCount() const
{
    if (!_entries)
        return 0;
    // Counts the direct children, subdirectories included, then adds what lies below each: a file
    // and a subdirectory with two files give 2 + 2 = 4. This directory is not counted.
    quint64 count = quint64(_entries->size());
    for (const EntryPtr& entry : *_entries) {
        if (entry->isDir())
            count += static_cast<const Dir&>(*entry).recursiveEntryCount();
    }
    return count;
}

bool Dir::isValidRecursive() const
{
    if (!isValid())
        return false;
    if (!_entries)
        return true;
    for (const EntryPtr& entry : *_entries) {
        if (!entry->isValid())
            return false;
    }
    return true;
}

// Comparison

bool Dir::operator<(const Dir& other) const
{
    if (_name != other._name)
        return _name < other._name;
    if (_modificationTime != other._modificationTime)
        return _modificationTime < other._modificationTime;
    if (_totalFilesize != other._totalFilesize)
        return _totalFilesize < other._totalFilesize;
    const int mine = _entries ? _entries->size() : 0;
    const int theirs = other._entries ? other._entries->size() : 0;
    if (mine != theirs)
        return mine < theirs;
    if (mine == 0)
        return false;
    // Equal counts let one end test serve both iterators. Children are ordered by address, not
    // content, so the order holds only within one run, and directories with equal but separate
    // children are ordered apart.
    auto a = _entries->constBegin();
    auto b = other._entries->constBegin();
    for (; a != _entries->constEnd(); ++a, ++b) {
        if (a.value().get() != b.value().get())
            return std::less<const Entry*>()(a.value().get(), b.value().get());
    }
    return false;
}

bool Dir::compare(const Dir& other, bool log) const
{
    if (&other == this)
        return true;
    if (_name != other._name) {
        if (log)
            LOG_VERBOSE("Names are different", _name, other._name);
        return false;
    }
    if (_modificationTime != other._modificationTime) {
        if (log) {
            const qint64 differenceMillisec1 = _modificationTime.msecsTo(other._modificationTime);
            const qint64 differenceMillisec2 = other._modificationTime.msecsTo(_modificationTime);
            LOG_VERBOSE("Modification times are different", _modificationTime, other._modificationTime,
                        differenceMillisec1, differenceMillisec2);
        }
        return false;
    }
    if (_totalFilesize != other._totalFilesize) {
        if (log)
            LOG_VERBOSE("Total filesizes are different", _totalFilesize, other._totalFilesize);
        return false;
    }
    const QByteArray myKey = _entryMapKey;
    const QByteArray theirKey = other._entryMapKey;
    // Two keys of equal length settle the children without walking them. When either is missing,
    // as after an update, the maps are compared instead.
    if (!myKey.isEmpty() && !theirKey.isEmpty() && myKey.size() == theirKey.size()) {
        const bool equal = myKey == theirKey;
        if (!equal && log)
            LOG_VERBOSE("Content keys comparison", equal, _entryMapKey.size(), other._entryMapKey.size());
        return equal;
    }
    const int mine = _entries ? _entries->size() : 0;
    const int theirs = other._entries ? other._entries->size() : 0;
    if (mine != theirs) {
        if (log)
            LOG_VERBOSE("Sub entry size differs", entries().size(), other.entries().size());
        return false;
    }
    if (mine == 0)
        return true;
    // The counts are equal, so finding each of these names on the other side is enough to match
    // the two sets. A child shared by both is not compared in depth.
    for (const EntryPtr& entry : *_entries) {
        const EntryPtr found = other._entries->value(entry->name());
        if (!found) {
            if (log)
                LOG_VERBOSE("Sub entry can't be found. Dir differs.", entry->name());
            return false;
        }
        if (found.get() != entry.get() && *found != *entry)
            return false;
    }
    return true;
}

void Dir::putEntryMap(EntryMapCache& cache) const
{
    // A key already set means the children are unchanged since it was set, because update clears
    // the key of each directory on its path. Only changed branches are walked again.
    if (!_entryMapKey.isEmpty())
        return;
    const EntryMapPtr entries = _entries;
    if (!entries) {
        _entryMapKey = cache.putEntryMap(std::make_shared<const EntryMap>());
        return;
    }
    // Subdirectories go first, so their keys are set by the time the map that holds them is passed
    // to the cache.
    for (const EntryPtr& entry : *entries) {
        if (entry->isDir())
            static_cast<const Dir&>(*entry).putEntryMap(cache);
    }
    _entryMapKey = cache.putEntryMap(entries);
}

QByteArray Dir::serialize(EntryMapCache& cache) const
{
    // Must run before copyDir, so that the copy placed in the top map carries the key of its
    // children. The extra one-entry map is what keeps this directory's own name and time, which
    // its child map lacks.
    putEntryMap(cache);
    EntryMap top;
    top.insert(name(), copyDir());
    return cache.putEntryMap(std::make_shared<const EntryMap>(std::move(top)));
}

DirPtr Dir::deserialize(const QByteArray& key, const EntryMapCache& cache)
{
    const EntryMapPtr entryMapPtr = cache.getEntryMapByContentKey(key);
    if (!entryMapPtr)
        return nullptr;
    if (entryMapPtr->size() != 1) {
        LOG_ERROR("Top level listing should contain one entry.", entryMapPtr->size());
        return nullptr;
    }
    return std::dynamic_pointer_cast<const Dir>(entryMapPtr->first());
}

QByteArray Dir::modelToBix() const
{
    return ModelToBix::convert(Archived::Entry(modelObjectify(*this)), true);
}

// Walks the tree depth first into nested records. Files get an empty extension set, and the
// content keys of directories are not carried over.
Archived::Dir modelObjectify(const Dir& dir)
{
    Archived::Dir record;
    record.name(dir.name());
    record.modificationTime(dir.modificationTime());
    Set<Archived::Entry> entries;
    const QMap<QString, EntryPtr> map = dir.entries();
    for (const EntryPtr& entry : map) {
        if (entry->isFile()) {
            const File& file = static_cast<const File&>(*entry);
            entries.insert(Archived::Entry(Archived::File(file.name(), file.contentKey(), qint64(file.filesize()),
                                                          file.modificationTime(), {})));
        } else if (entry->isDir()) {
            entries.insert(Archived::Entry(modelObjectify(static_cast<const Dir&>(*entry))));
        }
    }
    record.entries(entries);
    return record;
}

uint qHash(const Dir& dir, uint seed)
{
    return qHash(static_cast<const Entry&>(dir), seed);
}

// Hashes by address, in step with the equality of shared pointers: equal directories held as
// separate objects are different keys.
uint qHash(const std::shared_ptr<const Dir>& dir, uint seed)
{
    return qHash(quint64(reinterpret_cast<quintptr>(dir.get())), seed);
}

// Paths

bool Dir::isValidInternalPath(const QString& path)
{
    if (path.isEmpty() || path == QLatin1String(".") || path == QLatin1String("/"))
        return true;
    if (!path.startsWith(QLatin1Char('/'))) {
        LOG_ERROR("path should always start with a slash: {path}", path);
        return false;
    }
    if (path.contains(QLatin1String("//"))) {
        LOG_ERROR("path contains empty components: {path}", path);
        return false;
    }
    return true;
}

EntryPtr Dir::entryFromPath(const QString& path) const
{
    if (!isValidInternalPath(path)) {
        LOG_BUG("Path is not valid: ", path);
        return nullptr;
    }
    return entryFromPathInternal(path);
}

EntryPtr Dir::entryFromPathInternal(const QString& path) const
{
    if (!path.isEmpty() && path != QLatin1String("/") && !path.startsWith(QLatin1Char('/'))) {
        LOG_BUG("Path does not start with a slash.", path);
        return nullptr;
    }
    // Iterative: one level per component; every rest starts with "/".
    const Dir* dir = this;
    // For "/a/b", start is 0 and next is 2, which gives "a"; then start is 2, no further slash is
    // found and "b" is looked up. For "/a/" the rest is a single slash, so directory a itself is
    // returned, while a file there gives null.
    int start = 0;
    for (;;) {
        const int length = path.size() - start;
        if (length <= 1)
            return dir->shared_from_this();
        if (!dir->_entries)
            return nullptr;
        const int next = path.indexOf(QLatin1Char('/'), start + 1);
        if (next < 0)
            return dir->_entries->value(path.mid(start + 1));
        const auto found = dir->_entries->constFind(path.mid(start + 1, next - start - 1));
        if (found == dir->_entries->constEnd() || !found.value()->isDir())
            return nullptr;
        dir = static_cast<const Dir*>(found.value().get());
        start = next;
    }
}

QString Dir::treeGraph() const
{
    // Owned by a shared pointer, as the resolution of "/" needs.
    (void)shared_from_this();
    QString out = QStringLiteral("\n");
    appendTreeGraph(out, 0);
    return out;
}

void Dir::appendTreeGraph(QString& out, int depth) const
{
    const QString indent = QStringLiteral("|   ").repeated(depth);
    out += indent + QStringLiteral("Dir: ") + _name + QStringLiteral(" (") +
           QString::number(_modificationTime.toMSecsSinceEpoch()) + QStringLiteral(")\n");
    if (!_entries)
        return;
    const QString inner = indent + QStringLiteral("|   ");
    for (auto it = _entries->constBegin(); it != _entries->constEnd(); ++it) {
        const EntryPtr& entry = it.value();
        if (entry->isFile()) {
            out += inner + QStringLiteral("File: ") + it.key() + QStringLiteral(" <> ") + entry->name() +
                   QStringLiteral(" (") + QString::number(entry->modificationTime().toMSecsSinceEpoch()) +
                   QStringLiteral(") (") + QString::number(entry->filesize()) + QStringLiteral(" bytes)\n");
            continue;
        }
        // The map key and the entry's name must agree, since update looks up by path component but
        // stores by name.
        if (entry->name() != it.key()) {
            _log->log(Severity::Bug,
                      QStringLiteral("Dir: name is inconsistent: %1 != %2").arg(entry->name(), it.key()),
                      __PRETTY_FUNCTION__, __LINE__, {});
        }
        static_cast<const Dir&>(*entry).appendTreeGraph(out, depth + 1);
    }
}

// Updates

bool Dir::update(const QString& path, UpdateOperation operation, const EntryPtr& entry, const QDateTime& time)
{
    // The unsigned cast turns a negative value into a large one, so one test bounds both ends.
    if (unsigned(operation) > 3) {
        LOG_BUG("Invalid update operation.");
        return false;
    }
    if (operation == Remove && entry) {
        LOG_BUG("Entry must be nullptr in a remove operation.");
        return false;
    }
    if (operation == Create && !entry) {
        LOG_BUG("Entry can't be nullptr in a create operation.");
        return false;
    }
    if (operation == Update && !entry) {
        LOG_BUG("Entry can't be nullptr in an update operation.");
        return false;
    }
    // A null time would be stored as "no time" and make the stored tree
    // unreadable; merges keep the existing times and never store it.
    if (operation != Merge && !time.isValid()) {
        LOG_ERROR("The update time is invalid.", path);
        return false;
    }
    if (!path.startsWith(QLatin1Char('/')) || path.size() <= 1) {
        LOG_ERROR("Path should start with a '/' and should be larger than one char.", path);
        return false;
    }
    if (!isValidInternalPath(path)) {
        LOG_ERROR("Path is invalid.", path);
        return false;
    }
    if (entry && entry->name().isEmpty()) {
        LOG_ERROR("Given entry has no name.");
        return false;
    }

    // Skipping empty parts drops the leading slash and a trailing one: "/a/b/" gives "a" and "b".
    // The checks above leave at least one part for takeFirst.
    QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts, Qt::CaseSensitive);
    const QString first = components.takeFirst();
    const bool last = components.isEmpty();
    // The map is keyed by entry name, so an entry with a differing name would be stored where this
    // path could not find it.
    if (last && entry && entry->name() != first) {
        LOG_ERROR("Path and entry name should not differ.", entry->name(), first);
        return false;
    }
    const QString rest = last ? QString() : QLatin1Char('/') + components.join(QLatin1Char('/'));

    // The working map: this directory's own map when it holds it alone.
    std::shared_ptr<EntryMap> entriesCopy;
    bool ownMap = false;
    if (!_entries) {
        entriesCopy = std::make_shared<EntryMap>();
    } else if (_entries.use_count() == 1) {
        entriesCopy = std::const_pointer_cast<EntryMap>(_entries);
        ownMap = true;
    } else {
        // Other holders of the map must not see the change, so it goes to a separate map; the
        // children in it remain shared.
        entriesCopy = std::make_shared<EntryMap>(*_entries);
    }

    EntryPtr old;
    bool oldAlone = false;
    {
        const auto found = entriesCopy->constFind(first);
        if (found != entriesCopy->constEnd()) {
            // Read before the next line copies the pointer, which would raise the count to 2.
            oldAlone = found.value().use_count() == 1;
            old = found.value();
        }
    }

    EntryPtr replacement;
    quint64 delta = 0;
    bool created = false;
    if (!old) {
        if (!entry) {
            LOG_ERROR("No entry found to remove.", path, first, entriesCopy->keys());
            return false;
        }
        if (last) {
            replacement = entry;
            delta = entry->filesize();
        } else if (operation == Merge) {
            LOG_BUG("Can't do 'mkpath' in a Dir::mergeEntry.", path);
            return false;
        } else {
            // The entry's time serves only to pass the UTC check in the constructor: the nested
            // update stamps the new directory with time, being either at the last component or
            // creating the next one.
            const std::shared_ptr<Dir> intermediate = create(first, entry->modificationTime(), nullptr, QByteArray());
            if (!intermediate->update(rest, operation, entry, time))
                return false;
            replacement = intermediate;
            delta = intermediate->filesize();
            created = true;
        }
    } else if (last) {
        if (operation == Create) {
            LOG_ERROR("Unable to overwrite an entry in for Create operation.", path);
            return false;
        }
        replacement = entry;
        // May wrap: replacing 10 bytes by 4 gives 2^64 - 6, and adding that to a total of 30
        // yields 24. A removal counts as a new size of 0.
        delta = (entry ? entry->filesize() : 0) - old->filesize();
    } else {
        if (!old->isDir()) {
            LOG_ERROR("Entry must be a dir when it's not final in the path.");
            return false;
        }
        // A holder count of 1 on the child is not enough: another directory may share the map and
        // reach the same child through it.
        if (ownMap && oldAlone) {
            // Held by this directory's own map alone: change it in place.
            // Every directory is made non-const (make_shared<Dir>) and only
            // handed out as const.
            Dir* sub = const_cast<Dir*>(static_cast<const Dir*>(old.get()));
            const quint64 before = sub->filesize();
            if (!sub->update(rest, operation, entry, time))
                return false;
            delta = sub->filesize() - before;
            // With old and replacement both null, the remove and insert below are skipped and the
            // child stays in the map.
            old.reset();
        } else {
            // Changing a copy leaves the child as it was for its other holders, and for this
            // directory if the nested update fails.
            const std::shared_ptr<Dir> changed = static_cast<const Dir&>(*old).copyDir();
            if (!changed->update(rest, operation, entry, time))
                return false;
            replacement = changed;
            delta = changed->filesize() - old->filesize();
        }
    }

    // Only this direction is refused; a directory may take the place of a file.
    if (old && replacement && old->isDir() && replacement->isFile()) {
        LOG_ERROR("Can't insert a File over a Dir.");
        return false;
    }
    // The refusals all lie above, so a false return leaves the map, size, time and key as they
    // were.
    if (old)
        entriesCopy->remove(old->name());
    if (replacement)
        entriesCopy->insert(replacement->name(), replacement);

    if (entriesCopy->isEmpty())
        _entries.reset();
    else
        _entries = entriesCopy;
    // Modular: a shrinking subtree subtracts.
    _totalFilesize += delta;
    // Only a directory whose direct child was added, replaced or removed is stamped: creating
    // "/a/b/c" where a exists and b does not stamps a and b, while the root keeps its time.
    if (operation != Merge && (last || created))
        _modificationTime = time.toUTC();
    // A stale key would make putEntryMap skip this directory and compare decide by the old
    // content.
    _entryMapKey.clear();
    return true;
}

bool Dir::insertEntry(const QString& path, const EntryPtr& entry, const QDateTime& time)
{
    return update(path, Create, entry, time);
}

bool Dir::insertEntry(const EntryPtr& entry, const QDateTime& time)
{
    if (INVARIANT_FAILED(!entry))
        return false;
    if (INVARIANT_FAILED(entry->name().isEmpty()))
        return false;
    if (INVARIANT_FAILED(entry->modificationTime().isNull() || entry->modificationTime().timeZone() != QTimeZone::utc()))
        return false;
    return update(QLatin1Char('/') + entry->name(), Create, entry, time);
}

bool Dir::deleteEntry(const QString& path, const QDateTime& time)
{
    return update(path, Remove, nullptr, time);
}

bool Dir::updateEntry(const QString& path, const EntryPtr& entry, const QDateTime& time)
{
    return update(path, Update, entry, time);
}

bool Dir::mergeEntry(const QString& path, const EntryPtr& entry)
{
    // The time only fills the parameter: update neither checks nor stores it for a Merge.
    return update(path, Merge, entry, QDateTime::currentDateTimeUtc());
}

bool Dir::mkPath(const QString& path, const QDateTime& time)
{
    if (entryFromPath(path)) {
        LOG_NOTICE("Mkpath path already exists, no change is made.", path);
        return true;
    }
    if (!time.isValid()) {
        LOG_ERROR("The update time is invalid.", path);
        return false;
    }
    const QString lastPart = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const auto dir = std::make_shared<Dir>(lastPart, time.toUTC(), QByteArray());
    // Create also makes missing parent directories and stamps them with time.
    return update(path, Create, dir, time);
}

DirPtr Dir::restore(const DirPtr& source, const QString& path, const QString& restoredBy, const QDateTime& time) const
{
    if (!source)
        return nullptr;
    const EntryPtr found = source->entryFromPath(path);
    if (!found)
        return nullptr;
    // The text goes into one name: a "/" would make path components of it.
    QString by = restoredBy;
    by.replace(QLatin1Char('/'), QLatin1Char('_'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    QString target;
    for (quint64 i = 0;; ++i) {
        QString suffix = by.isEmpty() ? QStringLiteral(" (restored)") : QStringLiteral(" (restored by %1)").arg(by);
        if (i > 0)
            suffix += QStringLiteral(" (%1)").arg(i);
        // The suffix goes before the extension: "/docs/a.txt" becomes "/docs/a (restored by
        // laptop).txt", then "/docs/a (restored by laptop) (1).txt" if that is taken. A dot in a
        // parent, as in "/v1.2/notes", lies before the last slash, so there the suffix is
        // appended.
        target = dot > slash ? path.left(dot) + suffix + path.mid(dot) : path + suffix;
        if (!entryFromPath(target))
            break;
    }
    // The found entry belongs to the source tree, so a copy takes the new name, which must equal
    // the last part of target or update refuses it.
    const std::shared_ptr<Entry> restored = found->copy();
    restored->name(target.mid(target.lastIndexOf(QLatin1Char('/')) + 1));
    const std::shared_ptr<Dir> root = copyDir();
    if (!root->updateEntry(target, restored, time))
        return nullptr;
    return root;
}

DirPtr Dir::restore(const DirPtr& source, const QString& path, const QDateTime& time) const
{
    if (!source)
        return nullptr;
    const EntryPtr found = source->entryFromPath(path);
    if (!found)
        return nullptr;
    const std::shared_ptr<Dir> root = copyDir();
    // The entry itself is shared with the source, not copied, as its name already fits the path.
    // It replaces an entry at that path and missing parents are made; a file over a directory is
    // refused, which gives null.
    if (!root->updateEntry(path, found, time))
        return nullptr;
    return root;
}
