/*
 * Presents a key-value store as one whose keys come from its values. Reads go through a reader
 * made for the call, puts through a writer made for the call, and the rest straight to the facade.
 */
#include "Wemba/Serialization/ContentAddressed/Store.h"

#include "Wemba/Serialization/ContentAddressed/LockException.h"

namespace ContentAddressed {

Store::Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> store)
    : _store(std::make_shared<KeyValue::Store>(std::move(store)))
{
}

ContentAddressed::Reader Store::reader() const { return ContentAddressed::Reader(_store->reader()); }
Store::operator ContentAddressed::Reader() const { return reader(); }
ContentAddressed::Writer Store::writer() { return ContentAddressed::Writer(_store->writer()); }

ContentAddressed::Cleaner Store::cleaner()
{
    // A null cleaner is the facade's refusal; throwing here keeps it from being wrapped and used.
    std::shared_ptr<KeyValue::Cleaner> cleaner = _store->cleaner();
    if (!cleaner)
        throw LockException("Couldn't get cleaner, A writer may be active, please try again later", {}, HERE);
    return ContentAddressed::Cleaner(std::move(cleaner));
}

QFuture<bool> Store::has(const QByteArray& key) const { return reader().has(key); }
QFuture<QByteArray> Store::get(const QByteArray& key) const { return reader().get(key); }
QFuture<long long> Store::keyCount() const { return reader().keyCount(); }
// The temporary Writer is gone when this returns; the put's task holds its own copy of the
// key-value writer.
QFuture<QByteArray> Store::put(const QByteArray& value, bool overwrite) { return writer().put(value, overwrite); }

QFuture<::Store::DestructionResult> Store::markForDestruction() { return _store->markForDestruction(); }
QFuture<unsigned long> Store::rawStorageUsed() const { return _store->rawStorageUsed(); }
QThread* Store::runningOn() const { return _store->runningOn(); }

} // namespace ContentAddressed
