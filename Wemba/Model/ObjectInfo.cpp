/*
 * Builds record type descriptions and orders them by name.
 */
#include "Wemba/Model/ObjectInfo.h"

#include "Wemba/Logging/Log.h"

ObjectInfo::ObjectInfo() = default;

ObjectInfo::ObjectInfo(const QString& name, const ModelObject& emptyInstance, const QByteArray& typeIdentifier,
                       const List<FieldInfo>& fields)
    : _name(name), _fields(fields), _emptyInstance(emptyInstance), _typeIdentifier(typeIdentifier)
{
}

int ObjectInfo::compare(const ObjectInfo& other) const
{
    if (_name == other._name) {
        WEMBA_ASSERT(_emptyInstance == other._emptyInstance);
        return 0;
    }
    // Only the names decide here, so "Inner" sorts before "Outer" whatever fields the two types
    // have.
    return _name < other._name ? -1 : 1;
}
