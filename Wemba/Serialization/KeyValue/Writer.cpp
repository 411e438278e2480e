/*
 * Forwards puts, commits and plain reads to the shared facade, which does the bookkeeping; a put
 * counts in the facade's key summary only after a commit.
 */
#include "Wemba/Serialization/KeyValue/Writer.h"

#include "Wemba/Serialization/KeyValue/Store.h"

namespace KeyValue {

Writer::Writer(std::shared_ptr<KeyValue::Store> store) : _store(std::move(store)) {}

QFuture<bool> Writer::has(const QByteArray& key) const { return _store->has(key); }
QFuture<QByteArray> Writer::get(const QByteArray& key) const { return _store->get(key); }
QFuture<long long> Writer::keyCount() const { return _store->keyCount(); }
// The temporary reader shares ownership of the facade until the wait for the keys ends.
List<QByteArray> Writer::keys() const { return reader().keys(); }
QFuture<void> Writer::put(const QByteArray& key, const QByteArray& value, bool overwrite)
{
    return _store->put(key, value, overwrite);
}
QFuture<void> Writer::commit() { return _store->commit(); }
QThread* Writer::runningOn() const { return _store->runningOn(); }
KeyValue::Reader Writer::reader() const { return _store->reader(); }

} // namespace KeyValue
