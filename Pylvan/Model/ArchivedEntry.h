#pragma once

#include "Wemba/Model/FieldValue.h"
#include "Wemba/Model/ModelObject.h"
#include "Wemba/Model/UnionInfo.h"

#include <QMetaType>

namespace Archived {

class File;
class Dir;

// One element of an archived directory: a handle onto a file record, a
// directory record, or the untyped empty record (the empty entry). Equality,
// order and hash are those of the held record. In Bix it is a union value
// "Entry" of (File, Dir): tag 1 for a file, 2 for a directory, 0 for none.
class Entry : public ModelObject {
public:
    // The empty entry.
    Entry() = default;
    Entry(const File& file);
    Entry(const Dir& dir);
    Entry(const Entry& other) = default;
    Entry(Entry&& other) noexcept = default;

    Entry& operator=(const Entry& other) = default;
    Entry& operator=(Entry&& other) noexcept = default;
    Entry& operator=(const File& file);
    Entry& operator=(const Dir& dir);
    // Takes a file or directory record; anything else makes the empty entry.
    Entry& operator=(const ModelObject& record);
    Entry& operator=(ModelObject&& record);

    bool isFile() const;
    bool isDir() const;
    // The held record, or the asked class's empty record when it holds the other kind.
    File toFile() const;
    Dir toDir() const;
    operator File() const;
    operator Dir() const;
    // The held record's name; null for the empty entry.
    QString name() const;

    // The union "Entry" of the file and directory types, in that order.
    static UnionInfo unionInfo();
    // The variant type of entries, registered on first use.
    static int metaTypeId();
    // The entry a variant holds: an entry, a file or directory record, the
    // untyped empty record, or a value that converts to an entry.
    static bool fromVariant(const QVariant& value, Entry& out);

private:
    static bool isEntryRecord(const ModelObject& record);
};

} // namespace Archived

Q_DECLARE_METATYPE(Archived::Entry)

// Entries sort, compare and hash as the records they hold; as variants they
// are Archived::Entry values.
template <>
struct ElementOps<Archived::Entry> {
    static bool less(const ModelObject& a, const ModelObject& b) { return a.compare(b) < 0; }
    static int compare(const ModelObject& a, const ModelObject& b, ModelObject::Equals* visited)
    {
        return a.compare(b, visited);
    }
    static QVariant toVariant(const Archived::Entry& value) { return QVariant::fromValue(value); }
};

template <>
struct FieldValue<Archived::Entry> : RecordFieldValue {
    using Storage = Archived::Entry;
    static constexpr FieldRank rank = FieldRank::Single;
    static Storage defaultValue() { return Archived::Entry(); }
    static QVariant elementInfo(const QString&) { return QVariant::fromValue(Archived::Entry::unionInfo()); }
    static QVariant toVariant(const Archived::Entry& value) { return QVariant::fromValue(value); }
    static bool fromVariant(const QVariant& v, Archived::Entry& out) { return Archived::Entry::fromVariant(v, out); }
    static void visit(ModelVisitor& visitor, const ModelObject& value) { visitor.visitUnion(value); }
};
