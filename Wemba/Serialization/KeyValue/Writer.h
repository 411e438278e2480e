#pragma once

#include "Wemba/Serialization/AsyncStore.h"

#include <memory>

namespace KeyValue {

class Reader;
class Store;

// The one shared writer of a facade: while anyone holds it, no cleaner is
// handed out. Keeps the facade alive.
class Writer {
public:
    explicit Writer(std::shared_ptr<KeyValue::Store> store);

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    List<QByteArray> keys() const;
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite);
    QFuture<void> commit();
    QThread* runningOn() const;
    KeyValue::Reader reader() const;

private:
    std::shared_ptr<KeyValue::Store> _store;
};

} // namespace KeyValue
