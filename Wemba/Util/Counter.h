#pragma once

#include <QVector>
#include <QtGlobal>

// A fixed set of 64-bit counters, one per key. The keys given to the
// constructor must be exactly 0 to n-1 (in any order). Not thread-safe: the
// owner serialises access.
class Counter {
public:
    enum StatKeys {
        Put = 0,
        Get = 1,
        Delete = 2,
    };

    explicit Counter(const QVector<StatKeys>& keys);

    void inc(StatKeys key);
    quint64 get(StatKeys key) const;
    quint64 getAndReset(StatKeys key);

private:
    QVector<StatKeys> _keys;
    QVector<quint64> _counters;
};
