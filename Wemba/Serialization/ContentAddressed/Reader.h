#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Serialization/KeyValue/Reader.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <QByteArray>
#include <QFuture>

class QThread;

namespace ContentAddressed {

// Read access to a content-addressed store. Values are returned as stored,
// without hashing them again.
class Reader {
public:
    explicit Reader(KeyValue::Reader reader);

    QFuture<bool> has(const QByteArray& key) const;
    QFuture<QByteArray> get(const QByteArray& key) const;
    QFuture<long long> keyCount() const;
    // Every key, waited for.
    List<QByteArray> keys() const;
    // Up to count keys after the given one, in byte order.
    QFuture<List<QByteArray>> nextKeys(const QByteArray& after, int count) const;
    // The estimator over every key, cached by the key-value store until its
    // next commit.
    SetDifferenceEstimator differenceEstimator() const;
    // The thread the store answers on; null for any thread.
    QThread* runningOn() const;

private:
    KeyValue::Reader _reader;
};

} // namespace ContentAddressed
