/*
 * Turns two directory trees into a set of classified changes. dirDiff() lets naiveDiff() collect
 * the paths whose two sides differ, has originHash() index the whole old tree by content key, and
 * then classifies the raw pairs in two passes. The first pass pairs empty entries by time and kind
 * and fills the lookup sets; the second needs those sets complete, so the passes cannot be merged.
 * The constructor runs all this and keeps the results, whose equality and hash rest on their text.
 */
#include "Pylvan/Project/DirDiff.h"

#include "Pylvan/Model/File.h"
#include "Wemba/Logging/Log.h"

#include <QMultiHash>
#include <QSet>

// DiffResult

DirDiff::DiffResult::DiffResult(const QString& path, Operation operation, const Set<QString>& origins)
    : _path(path), _operation(operation), _origins(origins)
{
}

// Indexed by the Operation value, so the order must follow the enum: Moved is 5 and names.at(5) is
// "Moved".
const QStringList& DirDiff::DiffResult::operationNames()
{
    static const QStringList names{"Undefined", "Created", "Deleted", "Changed", "Touched", "Moved", "Copied"};
    return names;
}

QString DirDiff::DiffResult::toString() const
{
    const QStringList& operations = operationNames();
    QString text;
    // Operation is an int underneath, so a cast can bring in a value outside 0 to 6; at() needs a
    // valid index, hence the check first.
    if (INVARIANT_FAILED(_operation >= operations.size()) || _operation < 0) {
        LOG_BUG("Operation not in operation list, defauling to \"Undefined\".");
        text = operations.at(Undefined);
    } else {
        text = operations.at(_operation);
    }
    text += QLatin1Char(' ') + _path;
    if (!_origins.isEmpty()) {
        QStringList origins;
        // Sorting gives one text for one set of origins; equality and hash use that text and would
        // otherwise depend on the set's iteration order.
        for (const QString& origin : _origins.sorted())
            origins.append(origin);
        text += QStringLiteral(" (") + (origins.size() == 1 ? QStringLiteral("origin") : QStringLiteral("origins")) +
                QStringLiteral(": [") + origins.join(QStringLiteral(", ")) + QStringLiteral("]).");
    }
    return text;
}

DirDiff::DiffResult::operator QByteArray() const
{
    return toString().toUtf8();
}

bool DirDiff::DiffResult::operator==(const DiffResult& other) const
{
    return QByteArray(*this) == QByteArray(other);
}

// Hashes the same bytes that operator== compares, so equal results get equal hashes; change both
// together.
uint qHash(const DirDiff::DiffResult& result, uint seed)
{
    return qHash(QByteArray(result), seed);
}

// DirDiff

namespace {

using DiffResult = DirDiff::DiffResult;

// A move or copy of the entry at i's path from the origins.
void addMoveOrCopy(Set<DiffResult>& results, const DirDiff::RawDiff::const_iterator& i,
                   DiffResult::Operation operation, const Set<QString>& originFilePaths)
{
    const EntryPtr& toEntry = i.value().second;
    if (INVARIANT_FAILED(originFilePaths.isEmpty())) {
        LOG_BUG("Origin file paths is empty. Ignoring.", i.key());
        return;
    }
    if (INVARIANT_FAILED(!toEntry)) {
        LOG_BUG("toEntry is null. Ignoring.", i.key());
        return;
    }
    results.insert(DiffResult(i.key(), operation, originFilePaths));
}

} // namespace

// dirDiff() runs as a member function before _results exists. This works because it touches no
// member, and it must stay so.
DirDiff::DirDiff(std::shared_ptr<Dir const> const& oldRoot, std::shared_ptr<Dir const> const& newRoot)
    : _results(dirDiff(oldRoot, newRoot))
{
}

// An empty key means "do not match by content": dirDiff() tests for it before each lookup, so
// empty directories are not paired through their keys.
QByteArray DirDiff::contentKey(const Entry& entry)
{
    if (const auto* file = dynamic_cast<const File*>(&entry))
        return file->contentKey();
    if (const auto* dir = dynamic_cast<const Dir*>(&entry))
        return dir->entries().isEmpty() ? QByteArray() : dir->entryMapKey();
    LOG_BUG("Unknown Entry type.");
    return QByteArray();
}

DirDiff::RawDiff DirDiff::naiveDiff(std::shared_ptr<Dir const> const& oldRoot,
                                    std::shared_ptr<Dir const> const& newRoot, QString const& prefix)
{
    RawDiff diff;
    // Checked only here: addNaiveDiff() dereferences both roots and recurses only into pairs with
    // both sides present.
    if (INVARIANT_FAILED(!oldRoot || !newRoot))
        return diff;
    addNaiveDiff(diff, oldRoot, newRoot, prefix);
    return diff;
}

void DirDiff::addNaiveDiff(RawDiff& diff, const DirPtr& oldRoot, const DirPtr& newRoot, const QString& prefix)
{
    // An equal subtree ends the recursion, so its entries do not reach the raw diff.
    if (oldRoot == newRoot || *oldRoot == *newRoot)
        return;
    if (oldRoot->modificationTime() != newRoot->modificationTime())
        diff.insert(prefix.isEmpty() ? QStringLiteral(".") : prefix, {oldRoot, newRoot});

    const QMap<QString, EntryPtr> oldEntries = oldRoot->entries();
    const QMap<QString, EntryPtr> newEntries = newRoot->entries();
    for (auto entry = newEntries.cbegin(); entry != newEntries.cend(); ++entry) {
        const QString path = prefix + QLatin1Char('/') + entry.key();
        const EntryPtr& newEntry = entry.value();
        const EntryPtr oldEntry = oldEntries.value(entry.key());
        if (!oldEntry) {
            diff.insert(path, {nullptr, newEntry});
        } else if (oldEntry->isDir() && newEntry->isDir()) {
            addNaiveDiff(diff, std::static_pointer_cast<const Dir>(oldEntry),
                         std::static_pointer_cast<const Dir>(newEntry), path);
        } else if (*oldEntry != *newEntry) {
            // Both sides exist here, but one may be a file and the other a directory; the second
            // pass reports such a pair as Changed.
            diff.insert(path, {oldEntry, newEntry});
        }
    }
    for (auto entry = oldEntries.cbegin(); entry != oldEntries.cend(); ++entry) {
        if (!newEntries.contains(entry.key()))
            diff.insert(prefix + QLatin1Char('/') + entry.key(), {entry.value(), nullptr});
    }
}

QHash<QByteArray, QString> DirDiff::originHash(std::shared_ptr<Dir const> const& dir, QString const& prefix)
{
    QMultiHash<QByteArray, QString> origins;
    if (dir)
        addOrigins(origins, *dir, prefix);
    // The conversion to QHash keeps several paths under one key; dirDiff() wraps the result in a
    // QMultiHash again to read them with values().
    return origins;
}

void DirDiff::addOrigins(QMultiHash<QByteArray, QString>& origins, const Dir& dir, const QString& prefix)
{
    const QMap<QString, EntryPtr> entries = dir.entries();
    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
        const QString path = prefix + QLatin1Char('/') + entry.key();
        // A directory is entered under its own key and its descendants under theirs, so a moved
        // directory and a file copied out of one can both find their origin.
        origins.insert(contentKey(*entry.value()), path);
        if (entry.value()->isDir())
            addOrigins(origins, static_cast<const Dir&>(*entry.value()), path);
    }
}

Set<DirDiff::DiffResult> DirDiff::dirDiff(const DirPtr& oldRoot, const DirPtr& newRoot)
{
    Set<DiffResult> results;
    if (INVARIANT_FAILED(!oldRoot || !newRoot))
        return results;
    if (oldRoot == newRoot || *oldRoot == *newRoot)
        return results;

    const RawDiff raw = naiveDiff(oldRoot, newRoot, QString());
    // Covers the whole old tree and not just raw, because the source of a copy may be unchanged
    // and so absent from raw.
    const QMultiHash<QByteArray, QString> origins(originHash(oldRoot, QString()));

    // First pass: what the new tree holds and the old one lost, and empty
    // entries re-created with the time of a deleted one (moves that content
    // keys cannot show).
    QSet<QByteArray> newContentKeys;
    QSet<QString> deletedPaths;
    QSet<QString> handledPaths;
    for (auto i = raw.cbegin(); i != raw.cend(); ++i) {
        const EntryPtr& fromEntry = i.value().first;
        const EntryPtr& toEntry = i.value().second;
        if (toEntry)
            newContentKeys.insert(contentKey(*toEntry));
        else
            deletedPaths.insert(i.key());
        if (fromEntry || !toEntry || toEntry->filesize() != 0)
            continue;
        for (auto deleted = raw.cbegin(); deleted != raw.cend(); ++deleted) {
            const EntryPtr& gone = deleted.value().first;
            if (deleted.value().second || !gone)
                continue;
            // If /old of size 0 and time 5 is gone and /new of the same kind, size and time
            // appears, the result is Moved /new with origin /old. The first match in path order
            // wins, as raw is a sorted map.
            if (gone->modificationTime() == toEntry->modificationTime() && gone->filesize() == 0 &&
                gone->isDir() == toEntry->isDir()) {
                // Both ends are marked, or the second pass would classify them again, for empty
                // directories as Created and Deleted.
                handledPaths.insert(i.key());
                handledPaths.insert(deleted.key());
                addMoveOrCopy(results, i, DiffResult::Moved, Set<QString>{deleted.key()});
                break;
            }
        }
    }

    // Second pass: classify the rest.
    for (auto i = raw.cbegin(); i != raw.cend(); ++i) {
        if (handledPaths.contains(i.key()))
            continue;
        const EntryPtr& fromEntry = i.value().first;
        const EntryPtr& toEntry = i.value().second;
        if (!fromEntry) {
            if (INVARIANT_FAILED(!toEntry))
                continue;
            const QByteArray key = contentKey(*toEntry);
            const QList<QString> candidates = key.isEmpty() ? QList<QString>() : origins.values(key);
            if (candidates.isEmpty()) {
                results.insert(DiffResult(i.key(), DiffResult::Created, {}));
                continue;
            }
            Set<QString> moved;
            // Deleted origins take precedence. If /a and /c held the same content, /a is gone and
            // /b is new, then /b is Moved from /a alone; with /a still there it is Copied from /a
            // and /c.
            for (const QString& candidate : candidates) {
                if (deletedPaths.contains(candidate))
                    moved.insert(candidate);
            }
            if (!moved.isEmpty())
                addMoveOrCopy(results, i, DiffResult::Moved, moved);
            else
                addMoveOrCopy(results, i, DiffResult::Copied, Set<QString>(candidates.begin(), candidates.end()));
        } else if (!toEntry) {
            // Content that lives on elsewhere in the new tree is not lost.
            const QByteArray key = contentKey(*fromEntry);
            // After a move from /a to /b, the key of /a is among the new keys, so only the Moved
            // result of /b remains. An empty directory has no key and is reported as Deleted
            // unless the first pass paired it.
            if (!key.isEmpty() && newContentKeys.contains(key))
                continue;
            results.insert(DiffResult(i.key(), DiffResult::Deleted, {}));
        } else if (fromEntry->isFile() != toEntry->isFile()) {
            results.insert(DiffResult(i.key(), DiffResult::Changed, {}));
        } else if (fromEntry->isFile()) {
            // Raw pairs are unequal by construction, so the same key and size leave only other
            // metadata to differ, which makes the file Touched.
            const bool sameContent = contentKey(*fromEntry) == contentKey(*toEntry) &&
                                     fromEntry->filesize() == toEntry->filesize();
            results.insert(DiffResult(i.key(), sameContent ? DiffResult::Touched : DiffResult::Changed, {}));
        } else if (fromEntry->modificationTime() != toEntry->modificationTime()) {
            results.insert(DiffResult(i.key(), DiffResult::Touched, {}));
        } else {
            // Two directories enter raw only when their times differ, so this branch signals a
            // broken assumption in addNaiveDiff().
            LOG_BUG("Undefined change found. Ignoring.", i.key());
        }
    }
    return results;
}
