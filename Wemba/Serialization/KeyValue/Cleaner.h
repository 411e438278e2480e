#pragma once

#include "Wemba/Serialization/AsyncStore.h"

#include <memory>

namespace KeyValue {

class Reader;
class Store;

// The one shared cleaner of a facade: it removes the keys a cleanup does not
// keep, and is never handed out while a writer lives. Keeps the facade alive.
class Cleaner {
public:
    explicit Cleaner(std::shared_ptr<KeyValue::Store> store);

    QFuture<void> commit();
    QFuture<void> compact();
    // Runs a cleanup that keeps exactly the iterator's keys; false when it was
    // aborted (by a writer) or the store failed it.
    bool clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator);
    // True when no cleanup is running.
    bool isAborted() const;
    // Aborts a running cleanup and waits for its end.
    void abortCleanup();
    QThread* runningOn() const;
    std::shared_ptr<KeyValue::Reader> reader() const;

private:
    std::shared_ptr<KeyValue::Store> _store;
};

} // namespace KeyValue
