/*
 * Forwards cleanup, commit and compaction calls to a shared store, which does the work and holds
 * the state; reader() wraps the store's reader in a new shared object on each call.
 */
#include "Wemba/Serialization/KeyValue/Cleaner.h"

#include "Wemba/Serialization/KeyValue/Store.h"

namespace KeyValue {

Cleaner::Cleaner(std::shared_ptr<KeyValue::Store> store) : _store(std::move(store)) {}

QFuture<void> Cleaner::commit() { return _store->commit(); }
QFuture<void> Cleaner::compact() { return _store->compact(); }
bool Cleaner::clean(std::shared_ptr<AsyncStore::IteratorInterface> iterator)
{
    return _store->clean(std::move(iterator));
}
bool Cleaner::isAborted() const { return _store->isAborted(); }
void Cleaner::abortCleanup() { _store->abortCleanup(); }
QThread* Cleaner::runningOn() const { return _store->runningOn(); }
std::shared_ptr<KeyValue::Reader> Cleaner::reader() const
{
    return std::make_shared<KeyValue::Reader>(_store->reader());
}

} // namespace KeyValue
