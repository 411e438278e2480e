#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Model/ObjectInfo.h"

#include <QMetaType>
#include <QString>

// The element type of a union field: a record of one of the listed types, or
// the untyped empty record for no value. The order of the types is part of
// the Bix format.
class UnionInfo {
public:
    UnionInfo() = default;
    UnionInfo(const QString& name, const List<ObjectInfo>& types) : _name(name), _types(types) {}

    const QString& name() const { return _name; }
    const List<ObjectInfo>& types() const { return _types; }

private:
    QString _name;
    List<ObjectInfo> _types;
};

Q_DECLARE_METATYPE(UnionInfo)
