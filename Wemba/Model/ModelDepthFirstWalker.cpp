/*
 * Keeps track of the position in a record graph while a visit calls the enter, exit and value
 * functions, and passes each event on to the hooks. The state is a stack of open records, the
 * finished records with their numbers, and the current type and field. Enter and exit calls must
 * pair up, because exitObject restores the outer record's state from the stacks.
 */
#include "Wemba/Model/ModelDepthFirstWalker.h"

#include "Wemba/Logging/Log.h"

bool ModelDepthFirstWalker::enterObject(const ModelObject& record)
{
    _objectInfo = record.constData()->objectInfo();
    _objectStack.append(record);
    // Saves the outer field that led to this record, as entering the record's own fields
    // overwrites _currentField.
    _fieldStack.append(_currentField);
    onEnterObject();
    return true;
}

void ModelDepthFirstWalker::exitObject()
{
    // The hook runs before the record leaves the stack, so currentObject() still gives the record
    // being left.
    onExitObject();
    const ModelObject record = _objectStack.takeLast();
    // Numbers follow the order of finishing: if the root holds A and A holds B, then B gets 0 and
    // A gets 1.
    const unsigned number = unsigned(_finished.size());
    _finished.append(record);
    // The record that ends the walk is met by nothing after it: it is not
    // hashed (a hash reads every byte of its fields, all of a large block).
    if (!_objectStack.isEmpty())
        _finishedNumbers.insert(record, number);
    if (_objectStack.isEmpty()) {
        _objectInfo = ObjectInfo();
        _currentField = FieldInfo();
        return;
    }
    _objectInfo = _objectStack.last().constData()->objectInfo();
    WEMBA_ASSERT(!_fieldStack.isEmpty());
    _currentField = _fieldStack.takeLast();
}

bool ModelDepthFirstWalker::enterField(unsigned index)
{
    WEMBA_ASSERT(index < (uint) _objectInfo.fields().size());
    // The index counts within the type of the record being walked, which is why exitObject has to
    // bring back the outer _objectInfo.
    _currentField = _objectInfo.fields().at(int(index));
    onEnterField();
    return true;
}

void ModelDepthFirstWalker::exitField()
{
    onExitField();
    _currentField = FieldInfo();
}

bool ModelDepthFirstWalker::enterSet(unsigned count)
{
    // Best read in the enter hook: a collection inside an element overwrites the size, and leaving
    // that collection does not restore it.
    _collectionSize = count;
    onEnterSet();
    return true;
}

void ModelDepthFirstWalker::exitSet()
{
    onExitSet();
}

bool ModelDepthFirstWalker::enterList(unsigned count)
{
    _collectionSize = count;
    onEnterList();
    return true;
}

void ModelDepthFirstWalker::exitList()
{
    onExitList();
}

void ModelDepthFirstWalker::visitUnion(const ModelObject& value)
{
    visitObject(value);
}

void ModelDepthFirstWalker::visitObject(const ModelObject& record)
{
    // Open records are not in _finishedNumbers yet, so they need this search of their own; without
    // it, a record equal to an open one would be entered again.
    for (int position = 0; position < _objectStack.size(); ++position) {
        if (_objectStack.at(position) == record) {
            onBackEdge(record, unsigned(position));
            return;
        }
    }
    const auto finished = _finishedNumbers.constFind(record);
    if (finished != _finishedNumbers.constEnd()) {
        onCrossEdge(record, finished.value());
        return;
    }
    onTreeEdge(record);
}

void ModelDepthFirstWalker::visitInteger(qint64 value)
{
    onInteger(value);
}

void ModelDepthFirstWalker::visitByteArray(const QByteArray& value)
{
    onByteArray(value);
}

void ModelDepthFirstWalker::visitString(const QString& value)
{
    onString(value);
}

void ModelDepthFirstWalker::visitDateTime(const QDateTime& value)
{
    onDateTime(value);
}

void ModelDepthFirstWalker::visitEnum(unsigned value)
{
    onEnum(value);
}

void ModelDepthFirstWalker::onTreeEdge(const ModelObject& record)
{
    record.constData()->visit(*this);
}
