#pragma once

#include "Wemba/Model/ModelObject.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

class ObjectInfo;
class FieldInfo;
class UnionInfo;
class IntegerInfo;
class ByteArrayInfo;
class StringInfo;
class DateTimeInfo;
class ModelEnumInfo;

// The base of record readers: builds records from their type information,
// field by field. A format overrides the builders it supports; the defaults
// fail with "The <format> format does not support ...".
class ModelConstructor {
public:
    virtual ~ModelConstructor() = default;

    virtual QString formatName() const = 0;
    virtual bool failed() const = 0;
    virtual ModelObject buildUnion(const UnionInfo& info);
    virtual ModelObject buildObject(const ObjectInfo& info);
    // Reads every field of the instance's type into it; stops at the first failure.
    virtual void buildFields(ModelObject* instance, bool);
    virtual QVariant buildField(const FieldInfo& field);
    virtual quint32 readCollectionSize();
    virtual QVariant buildValue(const FieldInfo& field);
    virtual QVariant buildSet(const FieldInfo& field);
    virtual QVariant buildList(const FieldInfo& field);
    virtual qint64 buildInteger(const IntegerInfo& info);
    virtual QByteArray buildByteArray(const ByteArrayInfo& info);
    virtual QString buildString(const StringInfo& info);
    virtual QDateTime buildDateTime(const DateTimeInfo& info);
    virtual quint32 buildEnum(const ModelEnumInfo& info);
    // Logs Error "Error while reading {formatName()}: {message}".
    virtual void fail(const QString& message);

protected:
    // True when the input has nothing more to give: collections stop there
    // instead of building empty elements for a count taken from the input.
    virtual bool exhausted() const { return false; }

private:
    QString unsupported(const char* what) const;
};
