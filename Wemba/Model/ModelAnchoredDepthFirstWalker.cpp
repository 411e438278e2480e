/*
 * Finds repeated record values in a first walk, so that a second walk can tell first occurrences
 * from references. setRoot runs the first walk and keeps its table of anchors; the caller then
 * visits the same root with this walker.
 */
#include "Wemba/Model/ModelAnchoredDepthFirstWalker.h"

#include "Wemba/Logging/RuntimeException.h"

void ModelAnchoredDepthFirstWalker::AnchorCollector::collect(const ModelObject& record)
{
    // A third or later meeting keeps the number given at the second.
    if (_anchors.contains(record))
        return;
    _anchors.insert(record, _nextAnchor++);
}

void ModelAnchoredDepthFirstWalker::setRoot(const ModelObject& root)
{
    AnchorCollector collector;
    root.constData()->visit(collector);
    _anchors = collector._anchors;
    const auto anchor = _anchors.constFind(root);
    // The root is entered without a tree edge, so its anchor is looked up here; it has one when a
    // nested record equals it.
    _currentAnchor = anchor == _anchors.constEnd() ? -1 : int(anchor.value());
    _root = root;
}

void ModelAnchoredDepthFirstWalker::onTreeEdge(const ModelObject& record)
{
    const int remembered = _currentAnchor;
    const auto anchor = _anchors.constFind(record);
    _currentAnchor = anchor == _anchors.constEnd() ? -1 : int(anchor.value());
    record.constData()->visit(*this);
    // What follows in the outer record belongs to that record's anchor again.
    _currentAnchor = remembered;
}

void ModelAnchoredDepthFirstWalker::onCrossEdge(const ModelObject& record, unsigned)
{
    reference(record);
}

void ModelAnchoredDepthFirstWalker::onBackEdge(const ModelObject& record, unsigned)
{
    reference(record);
}

void ModelAnchoredDepthFirstWalker::reference(const ModelObject& record)
{
    const auto anchor = _anchors.constFind(record);
    // Reached when the walk meets a repeat that the first pass did not see, for example when
    // setRoot was not called or got another root.
    if (anchor == _anchors.constEnd())
        throw RuntimeException("Anchors does not contain object", {}, HERE);
    onReference(record, anchor.value());
}
