/*
 * Passes each call straight to the key-value cleaner it was built with; none of them checks the
 * pointer, so the constructor needs a non-null one.
 */
#include "Wemba/Serialization/ContentAddressed/Cleaner.h"

namespace ContentAddressed {

Cleaner::Cleaner(std::shared_ptr<KeyValue::Cleaner> cleaner) : _cleaner(std::move(cleaner)) {}

bool Cleaner::clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator)
{
    return _cleaner->clean(std::move(iterator));
}
QFuture<void> Cleaner::commit() { return _cleaner->commit(); }
QFuture<void> Cleaner::compact() { return _cleaner->compact(); }
QThread* Cleaner::runningOn() const { return _cleaner->runningOn(); }

} // namespace ContentAddressed
