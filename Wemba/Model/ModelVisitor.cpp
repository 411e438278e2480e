/*
 * Default visitor answers: enter every object, field, set and list but ignore nested records, so
 * subclasses override only what they need.
 */
#include "Wemba/Model/ModelVisitor.h"

#include "Wemba/Model/ModelObject.h"

bool ModelVisitor::enterObject(const ModelObject&)
{
    return true;
}

bool ModelVisitor::enterField(unsigned)
{
    return true;
}

bool ModelVisitor::enterSet(unsigned)
{
    return true;
}

bool ModelVisitor::enterList(unsigned)
{
    return true;
}

void ModelVisitor::visitUnion(const ModelObject&) {}

void ModelVisitor::visitObject(const ModelObject&) {}
