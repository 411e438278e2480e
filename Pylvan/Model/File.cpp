/*
 * Builds and changes File entries while keeping name, time, size and content key acceptable. The
 * setters check before they assign, so one that throws leaves the File as it was. Equality and
 * ordering look at all four fields, while hashing a File is handed to its Entry base.
 */
#include "Pylvan/Model/File.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QHash>

File::File(const QString& name, const QDateTime& modificationTime, quint64 filesize, const QByteArray& contentKey)
    : _name(name), _modificationTime(modificationTime), _filesize(filesize), _contentKey(contentKey)
{
    if (name.isEmpty())
        throw RuntimeException("Cannot create File with empty name", {}, HERE);
    if (!isUtc(modificationTime))
        throw RuntimeException("Cannot create File with invalid modification time", {}, HERE);
    checkContentKey(filesize, contentKey);
}

// Size 0 takes only an empty key, and a larger size takes a key of 64 bytes or 1: size 5 with an
// empty key throws. Only the length is examined, so a one-byte key passes whatever its value.
void File::checkContentKey(quint64 filesize, const QByteArray& key)
{
    if (filesize == 0 && !key.isEmpty())
        throw RuntimeException("Cannot create an empty File with content key", {}, HERE);
    if (filesize > 0 && key.size() != 64 && key.size() != 1)
        throw RuntimeException("Cannot create a non-empty File with invalid content key (" +
                                   QString::number(key.size()) + ") bytes.",
                               {}, HERE);
}

std::shared_ptr<Entry> File::copy() const
{
    return std::make_shared<File>(_name, _modificationTime, _filesize, _contentKey);
}

Stat File::stat(bool writable) const
{
    Stat result;
    result.type = Stat::File;
    result.size = _filesize;
    result.childCount = 0;
    result.modificationTime = _modificationTime;
    result.writable = writable;
    result.special = false;
    result.key = _contentKey;
    return result;
}

void File::name(const QString& name)
{
    if (name.isEmpty())
        throw RuntimeException("File cannot have an empty name", {}, HERE);
    _name = name;
}

void File::modificationTime(const QDateTime& time)
{
    if (!isUtc(time))
        throw RuntimeException("Cannot create File with invalid modification time", {}, HERE);
    _modificationTime = time;
}

void File::setContentKey(quint64 filesize, const QByteArray& key)
{
    // The pair is checked before either field changes; two separate setters would have to pass
    // through a mismatch such as size 5 with an empty key.
    checkContentKey(filesize, key);
    _filesize = filesize;
    _contentKey = key;
}

bool File::operator==(const File& other) const
{
    return _name == other._name && _modificationTime == other._modificationTime && _filesize == other._filesize &&
           _contentKey == other._contentKey;
}

bool File::operator<(const File& other) const
{
    if (_name != other._name)
        return _name < other._name;
    if (_modificationTime != other._modificationTime)
        return _modificationTime < other._modificationTime;
    if (_filesize != other._filesize)
        return _filesize < other._filesize;
    if (_contentKey == other._contentKey)
        return false;
    return qstrcmp(_contentKey, other._contentKey) < 0;
}

uint qHash(const File& file, uint seed)
{
    // Without the cast the call would pick this same overload and recurse without end.
    return qHash(static_cast<const Entry&>(file), seed);
}

uint qHash(const std::shared_ptr<const File>& file, uint seed)
{
    // Hashes the address, not the fields: two File objects with equal contents count as different
    // keys here.
    return qHash(quint64(reinterpret_cast<quintptr>(file.get())), seed);
}
