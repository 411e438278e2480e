#pragma once

#include "Pylvan/Model/ArchivedEntry.h"
#include "Pylvan/Model/ArchivedFile.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <QDateTime>

namespace Archived {

// The archived form of one directory of a tree (type name "Dir"): its name,
// modification time (UTC), its entries, each a whole subtree, and extensions
// carried along unchanged. Its Bix form with the type identifier is the
// canonical byte form of the tree: entries are written in the records' deep
// order, directories first, then by name length, then by UTF-16 code units.
class Dir : public Record<Dir> {
public:
    using Data = ::RecordData<Dir, QString, QDateTime, Set<Entry>, Set<QByteArray>>;
    enum FieldIndex : int { Field_name, Field_modificationTime, Field_entries, Field_extensions };

    static const int Type;
    static const QByteArray TypeIdentifier;
    // The complete description. The union of its entries refers back to the
    // directory type through prototypeInfo().
    static ::ObjectInfo objectInfo();
    // The description as the union lists it: name, empty record and type
    // identifier, without fields (readers take the fields from the record's
    // own description).
    static ::ObjectInfo prototypeInfo();

    Dir() = default;
    explicit Dir(const Data* data) : ::Record<Dir>(data) {}
    Dir(const QString& nameValue, const QDateTime& modificationTimeValue, const Set<Entry>& entriesValue,
        const Set<QByteArray>& extensionsValue)
    {
        name(nameValue);
        modificationTime(modificationTimeValue);
        entries(entriesValue);
        extensions(extensionsValue);
    }

    ::ModelObject::RefCntPointer<Data> data() { return ::ModelObject::data().cast<Data>(); }
    ::ModelObject::RefCntPointer<const Data> data() const { return constData().cast<const Data>(); }

    QString name() const { return data()->field<Field_name>(); }
    Dir& name(const QString& value) { return set<Field_name>(value); }
    Dir& name(QString&& value) { return set<Field_name>(std::move(value)); }

    QDateTime modificationTime() const { return data()->field<Field_modificationTime>(); }
    // Always stored in UTC.
    Dir& modificationTime(const QDateTime& value) { return set<Field_modificationTime>(value.toUTC()); }
    // Converted when its offset from UTC is not zero.
    Dir& modificationTime(QDateTime&& value)
    {
        if (value.offsetFromUtc() != 0)
            value = value.toUTC();
        return set<Field_modificationTime>(std::move(value));
    }

    Set<Entry> entries() const { return data()->field<Field_entries>(); }
    Dir& entries(const Set<Entry>& value) { return set<Field_entries>(value); }
    Dir& entries(Set<Entry>&& value) { return set<Field_entries>(std::move(value)); }

    Set<QByteArray> extensions() const { return data()->field<Field_extensions>(); }
    Dir& extensions(const Set<QByteArray>& value) { return set<Field_extensions>(value); }
    Dir& extensions(Set<QByteArray>&& value) { return set<Field_extensions>(std::move(value)); }

    // The own entry of that exact name, or the empty entry.
    Entry entryByName(const QString& name) const;
    // The entry at an internal path below this directory, this directory for
    // "" and "/", or the empty entry (an invalid path is logged at Error).
    Entry entryFromPath(const QString& path) const;
    // Removes the entry at the path from this record (earlier copies keep
    // it); false when there is none or the path is invalid.
    bool deleteEntry(const QString& path);
    // False, changing nothing, when an entry of that name exists.
    bool addEntry(const Entry& entry);
    // Replaces the own entry of the same name, or adds it.
    Dir& updateEntry(const Entry& entry);

private:
    template <int I, typename V>
    Dir& set(V&& value)
    {
        data()->field<I>() = std::forward<V>(value);
        return *this;
    }
};

} // namespace Archived

Q_DECLARE_METATYPE(Archived::Dir)
