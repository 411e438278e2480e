#pragma once

#include "Wemba/Model/ModelObject.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Accumulates the in-memory hash of a record, field by field. The values are
// valid only inside one process (the byte and string hashes use a key drawn
// per process, and the start state is the record's metatype id).
class SimpleHash {
public:
    SimpleHash(quint64 state, const ModelObject::Visited* visited) : _state(state), _visited(visited) {}

    void feed(qint64 value) { feedRaw(integerValue(value)); }
    void feed(const QByteArray& value);
    void feed(const QString& value);
    void feed(const QDateTime& value);
    // The nested record's own simple hash.
    void feed(const ModelObject& record);
    void feedRaw(quint64 value) { _state = mix(_state ^ value); }

    quint64 state() const { return _state; }
    const ModelObject::Visited* visited() const { return _visited; }

    static quint64 mix(quint64 x)
    {
        const quint64 y = x * 0xff51afd7ed558ccdULL;
        return y ^ (y >> 33);
    }
    static quint64 integerValue(qint64 n)
    {
        const quint64 m = static_cast<quint64>(n) * 0x87c37b91114253d5ULL;
        return ((m << 31) | (m >> 33)) * 0x4cf5ad432745937fULL;
    }
    // Every invalid date-time hashes as this one value, as they all compare equal.
    static constexpr quint64 InvalidDateTime = 0x6a09e667f3bcc909ULL;

private:
    quint64 _state;
    const ModelObject::Visited* _visited;
};
