#pragma once

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

// The keys whose objects a store's own writes created, gathered while a
// caller records them (AsyncThreadStore::recordCreatedKeys): a put of a key
// the store already held is not among them. Shared between the store's
// thread, which adds, and the caller, which reads; safe on any thread.
class CreatedKeys {
public:
    void add(const QByteArray& key)
    {
        QMutexLocker locker(&_mutex);
        _keys.insert(key);
    }
    QSet<QByteArray> keys() const
    {
        QMutexLocker locker(&_mutex);
        return _keys;
    }

private:
    mutable QMutex _mutex;
    QSet<QByteArray> _keys;
};
