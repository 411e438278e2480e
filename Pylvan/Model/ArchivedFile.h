/*
 * Gives typed access to the five fields of a file record. Getters and setters of a field share one
 * name and are told apart by the argument; setters write through set and return the object, so
 * calls can be chained. The field index ties name, type and storage slot together.
 */
#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <QDateTime>

namespace Archived {

// The archived form of one file of a directory tree (type name "File").
// The modification time is kept in UTC; the extensions are carried along
// unchanged.
class File : public Record<File> {
public:
    using Data = ::RecordData<File, QString, QByteArray, qint64, QDateTime, Set<QByteArray>>;
    // Positions follow the type list in Data above: Field_fileSize is 2, the third type, qint64.
    // Moving a name here without moving its type, and its place in objectInfo, would pair fields
    // wrongly.
    enum FieldIndex : int { Field_name, Field_contentKey, Field_fileSize, Field_modificationTime, Field_extensions };

    static const int Type;
    static const QByteArray TypeIdentifier;
    static ::ObjectInfo objectInfo();

    File() = default;
    explicit File(const Data* data) : ::Record<File>(data) {}
    File(const QString& nameValue, const QByteArray& contentKeyValue, qint64 fileSizeValue,
         const QDateTime& modificationTimeValue, const Set<QByteArray>& extensionsValue)
    {
        // Goes through the setters so that the given time is converted to UTC here as well.
        name(nameValue);
        contentKey(contentKeyValue);
        fileSize(fileSizeValue);
        modificationTime(modificationTimeValue);
        extensions(extensionsValue);
    }

    ::ModelObject::RefCntPointer<Data> data() { return ::ModelObject::data().cast<Data>(); }
    ::ModelObject::RefCntPointer<const Data> data() const { return constData().cast<const Data>(); }

    QString name() const { return data()->field<Field_name>(); }
    File& name(const QString& value) { return set<Field_name>(value); }
    File& name(QString&& value) { return set<Field_name>(std::move(value)); }

    QByteArray contentKey() const { return data()->field<Field_contentKey>(); }
    File& contentKey(const QByteArray& value) { return set<Field_contentKey>(value); }
    File& contentKey(QByteArray&& value) { return set<Field_contentKey>(std::move(value)); }

    qint64 fileSize() const { return data()->field<Field_fileSize>(); }
    File& fileSize(const qint64& value) { return set<Field_fileSize>(value); }
    File& fileSize(qint64&& value) { return set<Field_fileSize>(std::move(value)); }

    QDateTime modificationTime() const { return data()->field<Field_modificationTime>(); }
    // Always stored in UTC.
    File& modificationTime(const QDateTime& value) { return set<Field_modificationTime>(value.toUTC()); }
    // Converted when its offset from UTC is not zero.
    File& modificationTime(QDateTime&& value)
    {
        if (value.offsetFromUtc() != 0)
            value = value.toUTC();
        return set<Field_modificationTime>(std::move(value));
    }

    Set<QByteArray> extensions() const { return data()->field<Field_extensions>(); }
    File& extensions(const Set<QByteArray>& value) { return set<Field_extensions>(value); }
    File& extensions(Set<QByteArray>&& value) { return set<Field_extensions>(std::move(value)); }

private:
    template <int I, typename V>
    File& set(V&& value)
    {
        data()->field<I>() = std::forward<V>(value);
        return *this;
    }
};

} // namespace Archived

Q_DECLARE_METATYPE(Archived::File)
