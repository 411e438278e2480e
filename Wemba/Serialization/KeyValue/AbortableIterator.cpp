/*
 * Passes key requests on to a child iterator until the abort future finishes, then releases the
 * child and throws on every further request.
 */
#include "Wemba/Serialization/KeyValue/AbortableIterator.h"

#include "Wemba/Logging/RuntimeException.h"

namespace KeyValue {

AbortableIterator::AbortableIterator(std::shared_ptr<AsyncStore::IteratorInterface> child, QFuture<void> abort)
    : _child(std::move(child)), _abort(abort)
{
    if (!_child)
        throw RuntimeException("Child can not be nullptr", {}, HERE);
}

AbortableIterator::~AbortableIterator() = default;

List<QByteArray> AbortableIterator::nextKeys(int count)
{
    if (_child && !_abort.isFinished())
        return _child->nextKeys(count);
    _child.reset();
    // Rethrows an exception stored in the future; the line below is reached when the future
    // finished without one.
    _abort.waitForFinished();
    throw RuntimeException("Iterator is aborted", {}, HERE);
}

void AbortableIterator::reset()
{
    if (_child)
        _child->reset();
}

} // namespace KeyValue
