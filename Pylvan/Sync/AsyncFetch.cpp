/*
 * Collects the values of several reads and publishes them as one encoded answer when the last
 * pending key has reported. With two keys pending, one received and one failed, the answer holds
 * one entry.
 */
#include "Pylvan/Sync/AsyncFetch.h"

#include "Wemba/Serialization/ModelToBix.h"

AsyncFetch::AsyncFetch(const GetValuesResult& result, const Set<QByteArray>& pending)
    : _result(result), _pending(pending)
{
    _promise.reportStarted();
    completeIfDone();
}

AsyncFetch::~AsyncFetch()
{
    if (_finished)
        return;
    // Cancelling alone does not end the future; waiters are released once it is also reported
    // finished.
    _promise.reportCanceled();
    _promise.reportFinished();
}

QFuture<QByteArray> AsyncFetch::future()
{
    return _promise.future();
}

void AsyncFetch::received(const KeyOffset& keyOffset, const QByteArray& value)
{
    if (_finished)
        return;
    // The value must be inserted before completeIfDone runs, which may encode the set at once.
    _pending.remove(keyOffset.key());
    _results.insert(KeyValueResult::from(value, keyOffset));
    completeIfDone();
}

void AsyncFetch::failed(const QByteArray& key)
{
    if (_finished)
        return;
    _pending.remove(key);
    completeIfDone();
}

void AsyncFetch::completeIfDone()
{
    if (_finished || !_pending.isEmpty())
        return;
    _finished = true;
    _result.keyValueResultSet(_results);
    const QByteArray encoded = ModelToBix::convert(_result, false);
    _promise.reportResult(encoded);
    _promise.reportFinished();
}
