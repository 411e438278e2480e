/*
 * Uses each key's value as its index: made with Put and Get, a counter has slots 0 and 1, none for
 * Delete.
 */
#include "Counter.h"

Counter::Counter(const QVector<StatKeys>& keys) : _keys(keys), _counters(keys.size(), 0)
{
}

void Counter::inc(StatKeys key)
{
    ++_counters[static_cast<int>(key)];
}

quint64 Counter::get(StatKeys key) const
{
    return _counters.at(static_cast<int>(key));
}

quint64 Counter::getAndReset(StatKeys key)
{
    const quint64 value = _counters.at(static_cast<int>(key));
    _counters[static_cast<int>(key)] = 0;
    return value;
}
