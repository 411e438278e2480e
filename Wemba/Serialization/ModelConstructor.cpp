/*
 * Walks the fields of a record type and fills an instance with values obtained from virtual
 * builders. buildFields calls buildField, which picks set, list or single value by rank;
 * buildValue then picks the builder by element type, and a nested record comes back to buildFields
 * if the subclass's buildObject calls it. Errors travel through fail and failed rather than return
 * values, so a builder's result counts only after failed has been asked.
 */
#include "Wemba/Serialization/ModelConstructor.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Model/ByteArrayInfo.h"
#include "Wemba/Model/DateTimeInfo.h"
#include "Wemba/Model/FieldInfo.h"
#include "Wemba/Model/IntegerInfo.h"
#include "Wemba/Model/ModelEnumInfo.h"
#include "Wemba/Model/ObjectInfo.h"
#include "Wemba/Model/StringInfo.h"
#include "Wemba/Model/UnionInfo.h"
#include "Wemba/Util/PrettyPrint.h"

#include <QCoreApplication>

// The message must contain %1, which takes the format name after translation.
QString ModelConstructor::unsupported(const char* what) const
{
    return QCoreApplication::translate("ModelConstructor", what).arg(formatName());
}

ModelObject ModelConstructor::buildUnion(const UnionInfo&)
{
    fail(unsupported("The %1 format does not support unions."));
    return ModelObject();
}

ModelObject ModelConstructor::buildObject(const ObjectInfo&)
{
    fail(unsupported("The %1 format does not support objects."));
    return ModelObject();
}

quint32 ModelConstructor::readCollectionSize()
{
    fail(unsupported("The %1 format does not support collections."));
    return 0;
}

qint64 ModelConstructor::buildInteger(const IntegerInfo&)
{
    fail(unsupported("The %1 format does not support integers."));
    return 0;
}

QByteArray ModelConstructor::buildByteArray(const ByteArrayInfo&)
{
    fail(unsupported("The %1 format does not support byte arrays."));
    return QByteArray();
}

QString ModelConstructor::buildString(const StringInfo&)
{
    fail(unsupported("The %1 format does not support strings."));
    return QString();
}

QDateTime ModelConstructor::buildDateTime(const DateTimeInfo&)
{
    fail(unsupported("The %1 format does not support date-times."));
    return QDateTime();
}

quint32 ModelConstructor::buildEnum(const ModelEnumInfo&)
{
    fail(unsupported("The %1 format does not support enums."));
    // A placeholder like the empty values of the other defaults; callers learn of the failure from
    // failed, not from this number.
    return 0xFFFFFFFF;
}

// Only logs. Since failed is pure virtual, a subclass has to record the failure in its own
// override for the loops here to stop.
void ModelConstructor::fail(const QString& message)
{
    LOG_ERROR("Error while reading {formatName()}: {message}", formatName(), message);
}

void ModelConstructor::buildFields(ModelObject* instance, bool)
{
    if (INVARIANT_FAILED(!instance))
        return;
    const ObjectInfo info = instance->constData()->objectInfo();
    for (const FieldInfo& field : info.fields()) {
        const QVariant value = buildField(field);
        // Tested before the value is stored, so the placeholder of a failed builder never reaches
        // the instance. Fields set earlier stay.
        if (failed())
            return;
        if (!instance->data()->set(field.index(), value)) {
            fail(QCoreApplication::translate("ModelConstructor", "Could not set field %2 of %1 to %3.")
                     .arg(info.name(), field.name(), prettyPrint(value)));
            return;
        }
    }
}

// The switch has no default, so a rank outside the three cases falls out of it and is reported
// below.
QVariant ModelConstructor::buildField(const FieldInfo& field)
{
    switch (field.fieldRank()) {
    case FieldRank::Set:
        return buildSet(field);
    case FieldRank::List:
        return buildList(field);
    case FieldRank::Single:
        return buildValue(field);
    }
    const int number = int(field.fieldRank());
    LOG_BUG("Unknown field type {number}.", number);
    fail(QCoreApplication::translate("ModelConstructor", "Unknown field type %1").arg(number));
    return QVariant();
}

// Reads the same layout as a list and removes no duplicates here.
QVariant ModelConstructor::buildSet(const FieldInfo& field)
{
    return buildList(field);
}

QVariant ModelConstructor::buildList(const FieldInfo& field)
{
    const quint32 count = readCollectionSize();
    if (failed())
        return QVariantList();
    QVariantList list;
    // The count comes from the input, so exhausted is asked before each element: a count of 1000
    // with input that ends after 3 elements gives a list of 3. A failed element, by contrast,
    // discards the whole list.
    for (quint32 i = 0; i < count && !exhausted(); ++i) {
        list.append(buildValue(field));
        if (failed())
            return QVariantList();
    }
    return list;
}

// Serves single fields and collection elements alike. The type descriptor sits in a QVariant, and
// its metatype id selects the builder; ids of custom types are assigned at run time, hence
// comparisons instead of a switch.
QVariant ModelConstructor::buildValue(const FieldInfo& field)
{
    const QVariant& type = field.elementType();
    const int id = type.userType();
    if (id == qMetaTypeId<IntegerInfo>())
        return QVariant(qlonglong(buildInteger(type.value<IntegerInfo>())));
    if (id == qMetaTypeId<ByteArrayInfo>())
        return QVariant(buildByteArray(type.value<ByteArrayInfo>()));
    if (id == qMetaTypeId<StringInfo>())
        return QVariant(buildString(type.value<StringInfo>()));
    if (id == qMetaTypeId<DateTimeInfo>())
        return QVariant(buildDateTime(type.value<DateTimeInfo>()));
    if (id == qMetaTypeId<ModelEnumInfo>())
        return QVariant(uint(buildEnum(type.value<ModelEnumInfo>())));
    if (id == qMetaTypeId<ObjectInfo>())
        return QVariant(buildObject(type.value<ObjectInfo>()));
    if (id == qMetaTypeId<UnionInfo>())
        return QVariant(buildUnion(type.value<UnionInfo>()));
    LOG_BUG("Unknown field type.");
    fail(QCoreApplication::translate("ModelConstructor", "Unknown field type"));
    return QVariant();
}
