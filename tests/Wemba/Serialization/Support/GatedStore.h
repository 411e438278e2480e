#pragma once

#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Util/Promise.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace TestSupport {

// A memory store whose puts can be held back until released, or made to fail
// (with "Disk is full") or to be cancelled. Counts the puts that reached it.
// Puts may come from any thread.
class GatedStore : public MemoryStore {
public:
    QFuture<void> put(const QByteArray& key, const QByteArray& value, bool overwrite) override
    {
        ++_puts;
        if (_failPuts)
            return failure<void>(QStringLiteral("Disk is full"));
        if (_cancelPuts) {
            QFutureInterface<void> cancelled(QFutureInterfaceBase::Started);
            cancelled.reportCanceled();
            cancelled.reportFinished();
            return cancelled.future();
        }
        std::lock_guard<std::mutex> lock(_gateMutex);
        if (!_held)
            return MemoryStore::put(key, value, overwrite);
        Promise<void> promise;
        _waiting.push_back({promise, key, value, overwrite});
        return promise.future();
    }

    QFuture<void> commit() override
    {
        if (_failCommits)
            return failure<void>(QStringLiteral("Commit refused"));
        return MemoryStore::commit();
    }

    // Holds back every put from now on.
    void hold()
    {
        std::lock_guard<std::mutex> lock(_gateMutex);
        _held = true;
    }

    // Stores every held put and finishes it.
    void release()
    {
        std::vector<Waiting> waiting;
        {
            std::lock_guard<std::mutex> lock(_gateMutex);
            _held = false;
            waiting.swap(_waiting);
        }
        for (const Waiting& put : waiting) {
            MemoryStore::put(put.key, put.value, put.overwrite).waitForFinished();
            put.promise.setResult();
        }
    }

    int heldPuts() const
    {
        std::lock_guard<std::mutex> lock(_gateMutex);
        return int(_waiting.size());
    }

    int puts() const { return _puts; }

    std::atomic<bool> _failPuts{false};
    std::atomic<bool> _cancelPuts{false};
    std::atomic<bool> _failCommits{false};

private:
    struct Waiting {
        Promise<void> promise;
        QByteArray key;
        QByteArray value;
        bool overwrite;
    };

    mutable std::mutex _gateMutex;
    bool _held = false;
    std::vector<Waiting> _waiting;
    std::atomic<int> _puts{0};
};

} // namespace TestSupport
