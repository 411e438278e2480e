#pragma once

#include <QByteArray>
#include <QVector>

#include <cstdint>

// A summary of a set of keys, built by inserting every key, that two devices
// compare to learn roughly how many keys differ. Keys enter as their first up
// to 8 bytes read as a big-endian unsigned number; the number 0 is never
// entered. A value: copies are cheap (the storage is implicitly shared).
//
// This form keeps the entered numbers themselves; the strata of invertible
// Bloom filters take their place when set reconciliation is built.
class SetDifferenceEstimator {
public:
    SetDifferenceEstimator() = default;

    void insert(uint64_t key);
    void insert(const QByteArray& key);

    // How many keys were entered.
    int count() const { return _keys.size(); }

    bool operator==(const SetDifferenceEstimator& other) const { return _keys == other._keys; }
    bool operator!=(const SetDifferenceEstimator& other) const { return !(*this == other); }

private:
    QVector<uint64_t> _keys;
};
