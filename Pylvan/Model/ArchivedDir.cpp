/*
 * Describes the archived directory record and implements lookup and editing in its tree. Paths are
 * walked one component at a time through entryByName(). Nested directories are handled as copies,
 * so a deletion deep down is written back into each parent on the way up.
 */
#include "Pylvan/Model/ArchivedDir.h"

#include "Pylvan/Model/Dir.h"
#include "Wemba/Logging/Log.h"

WEMBA_RECORD_DEFINE(Archived::Dir, "967b3277873f171683006955ea34c5bc")

namespace Archived {

ObjectInfo Dir::prototypeInfo()
{
    static const ObjectInfo info(QStringLiteral("Dir"), Dir(), TypeIdentifier, List<FieldInfo>());
    return info;
}

ObjectInfo Dir::objectInfo()
{
    // The entries' union takes prototypeInfo(), not this description, which
    // is still being built.
    static const ObjectInfo info(
        QStringLiteral("Dir"), Dir(), TypeIdentifier,
        Data::fieldInfos({{"name", "modificationTime", "entries", "extensions"}},
                         {{"QString", "QDateTime", "Set<Archived::Entry>", "Set<QByteArray>"}}));
    return info;
}

Entry Dir::entryByName(const QString& name) const
{
    // Holding the pointer keeps the entry set alive while the loop refers to it.
    const auto data = this->data();
    for (const Entry& entry : data->field<Field_entries>()) {
        if (entry.name() == name)
            return entry;
    }
    return Entry();
}

Entry Dir::entryFromPath(const QString& path) const
{
    if (!::Dir::isValidInternalPath(path)) {
        _log->log(Severity::Error, QStringLiteral("Path invalid: %1").arg(path), __PRETTY_FUNCTION__, __LINE__, {});
        return Entry();
    }
    // One level per component; every rest starts with "/".
    Dir dir = *this;
    // start marks the "/" before the next component. For "/a/b" it is 0, "a" is found and start
    // becomes 2; no further "/" follows, so "b" is looked up in "a".
    int start = 0;
    for (;;) {
        const int length = path.size() - start;
        if (length == 0 || (length == 1 && path.at(start) == QLatin1Char('/')))
            return Entry(dir);
        const int next = path.indexOf(QLatin1Char('/'), start + 1);
        if (next < 0)
            return dir.entryByName(path.mid(start + 1));
        const Entry found = dir.entryByName(path.mid(start + 1, next - start - 1));
        // An entry with the base type id is the empty one, meaning that no entry has this name.
        if (found.constData()->typeId() == ModelObject::Type)
            return Entry();
        dir = found.toDir();
        start = next;
    }
}

bool Dir::deleteEntry(const QString& path)
{
    if (INVARIANT_FAILED(!::Dir::isValidInternalPath(path)))
        return false;
    // The search starts at 1 to pass over the leading "/". "/a/b" gives 2, so "/a" is fetched here
    // and "/b" is deleted inside it.
    const int next = path.indexOf(QLatin1Char('/'), 1);
    if (next < 0) {
        const Entry found = entryByName(path.mid(1));
        if (found.constData()->typeId() == ModelObject::Type)
            return false;
        Set<Entry> changed = entries();
        changed.remove(found);
        entries(std::move(changed));
        return true;
    }
    const Entry found = entryFromPath(path.left(next));
    if (!found.isDir())
        return false;
    Dir sub = found.toDir();
    const bool removed = sub.deleteEntry(path.mid(next));
    if (removed) {
        // sub is a changed copy, so the old entry has to leave the set before the new one goes in;
        // otherwise both would stand under one name. The modification time stays as it was.
        Set<Entry> changed = entries();
        changed.remove(found);
        changed.insert(Entry(sub));
        entries(std::move(changed));
    }
    return removed;
}

bool Dir::addEntry(const Entry& entry)
{
    // The set itself would accept two differing entries of one name, so this check is what keeps
    // names unique.
    if (entryByName(entry.name()).constData()->typeId() != ModelObject::Type)
        return false;
    Set<Entry> changed = entries();
    changed.insert(entry);
    entries(std::move(changed));
    return true;
}

Dir& Dir::updateEntry(const Entry& entry)
{
    // The result is ignored because a missing entry is fine here. The name is used as a path and
    // must be a single component: "a/b" would address "b" inside "a".
    deleteEntry(QLatin1Char('/') + entry.name());
    addEntry(entry);
    return *this;
}

} // namespace Archived
