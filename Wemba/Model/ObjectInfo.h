#pragma once

#include "Wemba/Model/FieldInfo.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/ModelObject.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

// The run-time description of a record type: its name, its empty instance,
// its 16-byte type identifier and its fields in index order. Copies share
// their data.
class ObjectInfo {
public:
    ObjectInfo();
    ObjectInfo(const QString& name, const ModelObject& emptyInstance, const QByteArray& typeIdentifier,
               const List<FieldInfo>& fields);

    const QString& name() const { return _name; }
    const List<FieldInfo>& fields() const { return _fields; }
    const QByteArray& typeIdentifier() const { return _typeIdentifier; }
    ModelObject emptyInstance() const { return _emptyInstance; }
    bool canBeCyclic() const { return false; }

    // Orders types by name; types of one name must have equal empty instances.
    int compare(const ObjectInfo& other) const;
    // Same type name.
    bool operator==(const ObjectInfo& other) const { return compare(other) == 0; }

private:
    // All implicitly shared: copies share their data.
    QString _name;
    List<FieldInfo> _fields;
    ModelObject _emptyInstance;
    QByteArray _typeIdentifier;
};

Q_DECLARE_METATYPE(ObjectInfo)
