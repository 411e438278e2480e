#pragma once

#include "Wemba/Serialization/AsyncStore.h"

#include <QMutex>

#include <atomic>
#include <functional>

namespace TestSupport {

// Yields a fixed list of keys in batches of the size asked for. An optional
// hook runs at every call (before the batch is cut) and may block or throw.
class KeyListIterator : public AsyncStore::IteratorInterface {
public:
    explicit KeyListIterator(List<QByteArray> keys, std::function<void(int call)> hook = {})
        : _keys(std::move(keys)), _hook(std::move(hook))
    {
    }

    List<QByteArray> nextKeys(int count) override
    {
        const int call = ++_calls;
        if (_hook)
            _hook(call);
        List<QByteArray> batch = _keys.mid(_position, count);
        _position += batch.size();
        return batch;
    }

    void reset() override
    {
        _position = 0;
        ++_resets;
    }

    int calls() const { return _calls; }
    int resets() const { return _resets; }

private:
    List<QByteArray> _keys;
    std::function<void(int call)> _hook;
    int _position = 0;
    std::atomic<int> _calls{0};
    std::atomic<int> _resets{0};
};

} // namespace TestSupport
