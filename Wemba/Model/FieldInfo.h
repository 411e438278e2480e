#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

// How many values a record field holds.
enum class FieldRank : int {
    Single = 0, // one value
    Set = 1,    // a Set<T> of values
    List = 2,   // a List<T> of values
};

// The description of one record field: its name, rank, element type (a
// QVariant holding an IntegerInfo, ByteArrayInfo, StringInfo, DateTimeInfo,
// ModelEnumInfo, ObjectInfo or UnionInfo) and index.
class FieldInfo {
public:
    FieldInfo() = default;
    FieldInfo(const QString& name, FieldRank rank, const QVariant& elementType, int index)
        : _name(name), _elementType(elementType), _fieldRank(rank), _index(index)
    {
    }
    template <typename T>
    FieldInfo(const QString& name, FieldRank rank, const T& info, int index)
        : FieldInfo(name, rank, QVariant::fromValue(info), index)
    {
    }

    const QString& name() const { return _name; }
    const QVariant& elementType() const { return _elementType; }
    FieldRank fieldRank() const { return _fieldRank; }
    int index() const { return _index; }

private:
    QString _name;
    QVariant _elementType;
    FieldRank _fieldRank = FieldRank::Single;
    int _index = -1;
};

Q_DECLARE_METATYPE(FieldInfo)
