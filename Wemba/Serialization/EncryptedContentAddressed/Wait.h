#pragma once

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"

#include <QFuture>
#include <QThread>

namespace EncryptedContentAddressed {

// Waits for a future of a store that answers on storeThread, rethrowing its
// failure. On that very thread the wait runs a local event loop, so that the
// store can still answer.
template <typename T>
T waitFor(QFuture<T> future, QThread* storeThread)
{
    return synchronize<T>(future, storeThread == QThread::currentThread());
}

// The same wait, giving the fallback instead of a RuntimeException.
template <typename T>
T waitOr(QFuture<T> future, QThread* storeThread, const T& fallback)
{
    try {
        return waitFor<T>(future, storeThread);
    } catch (const RuntimeException&) {
        return fallback;
    }
}

} // namespace EncryptedContentAddressed
