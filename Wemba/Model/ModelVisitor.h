#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

class ModelObject;

// Receives the contents of one record from its Data's visit(): enterObject,
// then per field enterField, the value (or a set or list of values) and
// exitField, then exitObject. Nested records are not entered by the record
// that holds them: the visitor gets visitObject or visitUnion and decides.
class ModelVisitor {
public:
    virtual ~ModelVisitor() = default;

    virtual bool enterObject(const ModelObject& record);
    virtual void exitObject() {}
    virtual bool enterField(unsigned index);
    virtual void exitField() {}
    virtual bool enterSet(unsigned count);
    virtual void exitSet() {}
    virtual bool enterList(unsigned count);
    virtual void exitList() {}
    virtual void visitUnion(const ModelObject& value);
    virtual void visitObject(const ModelObject& record);
    virtual void visitInteger(qint64) {}
    virtual void visitByteArray(const QByteArray&) {}
    virtual void visitString(const QString&) {}
    virtual void visitDateTime(const QDateTime&) {}
    virtual void visitEnum(unsigned) {}
};
