/*
 * Implements what files and directories share: comparison, hashing, the UTC test and two global
 * lifetime hooks. Comparisons first settle the kind of both entries, then cast and hand over to
 * the operator of File or Dir.
 */
#include "Pylvan/Model/Entry.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"

#include <QHash>
#include <QTimeZone>

std::function<void(Entry*)> Entry::contructorFunc;
std::function<void(Entry*)> Entry::destructorFunc;

Entry::Entry()
{
    // Runs before the derived part exists, so the hook may keep the pointer but must not call the
    // entry's pure virtual methods.
    if (contructorFunc)
        contructorFunc(this);
}

// Delegates so that copies reach the hook too and constructions stay paired with destructions.
Entry::Entry(const Entry&) : Entry() {}

Entry::~Entry()
{
    if (destructorFunc)
        destructorFunc(this);
}

bool Entry::isUtc(const QDateTime& time)
{
    if (time.isNull() || !time.isValid())
        return false;
    if (time.timeSpec() == Qt::UTC)
        return true;
    // Accepts a time held with an explicit time zone when that zone is UTC.
    return time.timeZone() == QTimeZone::utc();
}

bool Entry::operator==(const Entry& other) const
{
    if (isFile() != other.isFile())
        return false;
    if (isDir() != other.isDir())
        return false;
    // The casts select the overload for File; without them this operator would call itself.
    if (isFile())
        return static_cast<const File&>(*this) == static_cast<const File&>(other);
    if (isDir())
        return static_cast<const Dir&>(*this) == static_cast<const Dir&>(other);
    return false;
}

bool Entry::operator!=(const Entry& other) const
{
    return !(*this == other);
}

bool Entry::operator<(const Entry& other) const
{
    // When just one is a file, the other one sorts first.
    if (isFile() != other.isFile())
        return other.isFile();
    if (isDir() != other.isDir())
        return other.isDir();
    if (isFile())
        return static_cast<const File&>(*this) < static_cast<const File&>(other);
    if (isDir())
        return static_cast<const Dir&>(*this) < static_cast<const Dir&>(other);
    return false;
}

uint qHash(const Entry& entry, uint seed)
{
    return qHash(entry.name(), seed) ^ qHash(quint64(entry.filesize()), seed) ^ qHash(entry.modificationTime(), seed);
}

uint qHash(const std::shared_ptr<const Entry>& entry, uint seed)
{
    return qHash(quint64(reinterpret_cast<quintptr>(entry.get())), seed);
}
