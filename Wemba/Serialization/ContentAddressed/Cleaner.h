#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/KeyValue/Cleaner.h"

#include <QFuture>

#include <memory>

class QThread;

namespace ContentAddressed {

// Removes what a content-addressed store no longer needs. Handed out only
// while no writer lives; copies share the store's one cleaner.
class Cleaner {
public:
    explicit Cleaner(std::shared_ptr<KeyValue::Cleaner> cleaner);

    // Keeps exactly the keys the iterator lists and removes every other one.
    // False when a writer was taken since this cleaner was handed out (before
    // or during the cleanup), or when the store failed the cleanup.
    bool clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator);
    QFuture<void> commit();
    QFuture<void> compact();
    QThread* runningOn() const;

private:
    std::shared_ptr<KeyValue::Cleaner> _cleaner;
};

} // namespace ContentAddressed
