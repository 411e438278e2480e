#pragma once

#include "Wemba/Serialization/AsyncStore.h"

// The base of stores that need no particular thread: their futures finish
// without any thread's event loop.
class AsyncLocalStore : public AsyncStore {
    Q_OBJECT

public:
    using AsyncStore::AsyncStore;

    QThread* runningOn() const override { return nullptr; }
};
