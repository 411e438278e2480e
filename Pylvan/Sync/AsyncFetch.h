#pragma once

#include "Pylvan/Sync/GetValuesResult.h"
#include "Pylvan/Sync/KeyOffset.h"
#include "Pylvan/Sync/KeyValueResult.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureInterface>

// The state of one "GetValues" answer while its reads run: the answer under
// construction, the keys whose read has not finished yet and the values
// read so far. Each read reports once (received or failed); when no key is
// pending any more the encoded answer (Bix without type identifier) becomes
// the future's one result, and later reports change nothing. The reads
// share it, and all report on one thread, so it takes no lock. Destroyed
// before it completed, it cancels the future, so the asking side is
// answered rather than left waiting.
class AsyncFetch {
public:
    // The result's hash and domain are set; pending holds every requested
    // key. With no key pending the answer is complete at once.
    AsyncFetch(const GetValuesResult& result, const Set<QByteArray>& pending);
    ~AsyncFetch();
    AsyncFetch(const AsyncFetch&) = delete;
    AsyncFetch& operator=(const AsyncFetch&) = delete;

    QFuture<QByteArray> future();
    bool isFinished() const { return _finished; }

    // A read of the key offset gave the whole stored value.
    void received(const KeyOffset& keyOffset, const QByteArray& value);
    // A read of the key failed or was cancelled: the key has no entry.
    void failed(const QByteArray& key);

private:
    void completeIfDone();

    GetValuesResult _result;
    QFutureInterface<QByteArray> _promise;
    Set<QByteArray> _pending;
    Set<KeyValueResult> _results;
    bool _finished = false;
};
