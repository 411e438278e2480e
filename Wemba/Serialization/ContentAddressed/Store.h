#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Serialization/ContentAddressed/Cleaner.h"
#include "Wemba/Serialization/ContentAddressed/Reader.h"
#include "Wemba/Serialization/ContentAddressed/Writer.h"
#include "Wemba/Serialization/KeyValue/Store.h"
#include "Wemba/Serialization/Store/DestructionResult.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QByteArray>
#include <QFuture>

#include <memory>

class QThread;

namespace ContentAddressed {

// A store that keeps values under their own keys (keyFor), over the
// key-value facade. Copies share one facade, and with it its one writer and
// its one cleaner, which exclude each other.
class Store {
public:
    // The asynchronous store is deleted through its event loop when the last
    // holder of the facade goes.
    explicit Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>> store);

    ContentAddressed::Reader reader() const;
    operator ContentAddressed::Reader() const;
    // The store's one writer, shared with every other live holder. Taking it
    // aborts a running cleanup and returns once that has stopped.
    ContentAddressed::Writer writer();
    // Throws LockException "Couldn't get cleaner, A writer may be active,
    // please try again later" while any writer, or any put, is alive.
    ContentAddressed::Cleaner cleaner();

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    // writer().put(value, overwrite); the put keeps its own share of the
    // writer until it has finished.
    QFuture<QByteArray> put(const QByteArray& value, bool overwrite);

    QFuture<::Store::DestructionResult> markForDestruction();
    QFuture<unsigned long> rawStorageUsed() const;
    QThread* runningOn() const;

private:
    std::shared_ptr<KeyValue::Store> _store;
};

} // namespace ContentAddressed
