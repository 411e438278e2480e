#pragma once

#include "Wemba/Model/FieldInfo.h"
#include "Wemba/Model/ModelObject.h"
#include "Wemba/Model/ModelVisitor.h"
#include "Wemba/Model/ObjectInfo.h"

#include <QHash>
#include <QList>

// Turns a record's visit into a depth-first walk of the record graph. Every
// nested record is classified by value: equal to a record still being walked
// (back edge), equal to one already finished (cross edge), or new (tree
// edge, entered by default). Subclasses implement the on... hooks.
class ModelDepthFirstWalker : public ModelVisitor {
public:
    ModelDepthFirstWalker() = default;

    bool enterObject(const ModelObject& record) override;
    void exitObject() override;
    bool enterField(unsigned index) override;
    void exitField() override;
    bool enterSet(unsigned count) override;
    void exitSet() override;
    bool enterList(unsigned count) override;
    void exitList() override;
    void visitUnion(const ModelObject& value) override;
    void visitObject(const ModelObject& record) override;
    void visitInteger(qint64 value) override;
    void visitByteArray(const QByteArray& value) override;
    void visitString(const QString& value) override;
    void visitDateTime(const QDateTime& value) override;
    void visitEnum(unsigned value) override;

    virtual void onEnterObject() {}
    virtual void onExitObject() {}
    virtual void onEnterField() {}
    virtual void onExitField() {}
    virtual void onEnterList() {}
    virtual void onExitList() {}
    virtual void onEnterSet() {}
    virtual void onExitSet() {}
    virtual void onInteger(qint64) {}
    virtual void onByteArray(const QByteArray&) {}
    virtual void onString(const QString&) {}
    virtual void onDateTime(const QDateTime&) {}
    virtual void onEnum(unsigned) {}
    // A nested record met for the first time: entered by default.
    virtual void onTreeEdge(const ModelObject& record);
    // A nested record equal to the finished record with that post-order number.
    virtual void onCrossEdge(const ModelObject&, unsigned) {}
    // A nested record equal to the record at that stack position (0: the root).
    virtual void onBackEdge(const ModelObject&, unsigned) {}

    // The type of the record being walked.
    const ObjectInfo& objectInfo() const { return _objectInfo; }

protected:
    // The record being walked (the top of the stack).
    const ModelObject& currentObject() const { return _objectStack.last(); }
    const FieldInfo& currentField() const { return _currentField; }
    unsigned collectionSize() const { return _collectionSize; }

private:
    QList<ModelObject> _objectStack;
    QList<FieldInfo> _fieldStack;
    QList<ModelObject> _finished;
    QHash<ModelObject, unsigned> _finishedNumbers;
    ObjectInfo _objectInfo;
    FieldInfo _currentField;
    unsigned _collectionSize = 0;
};
