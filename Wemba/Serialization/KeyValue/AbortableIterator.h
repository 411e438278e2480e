#pragma once

#include "Wemba/Serialization/AsyncStore.h"

#include <QFuture>

#include <memory>

namespace KeyValue {

// Wraps the key source of a cleanup so that the cleanup stops at its next
// batch once the abort future has finished.
class AbortableIterator : public AsyncStore::IteratorInterface {
public:
    // Throws "Child can not be nullptr" for a null child.
    AbortableIterator(std::shared_ptr<AsyncStore::IteratorInterface> child, QFuture<void> abort);
    ~AbortableIterator() override;

    // The child's next keys while the abort future runs; afterwards the abort
    // future's exception, or "Iterator is aborted".
    List<QByteArray> nextKeys(int count) override;
    // Resets the child; once an abort has dropped the child there is nothing to reset.
    void reset() override;

private:
    std::shared_ptr<AsyncStore::IteratorInterface> _child;
    QFuture<void> _abort;
};

} // namespace KeyValue
