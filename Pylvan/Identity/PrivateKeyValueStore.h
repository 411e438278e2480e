#pragma once

#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/Forest/ForestDb.h"

#include <QByteArray>
#include <QString>

class StatisticsCollector;

// A small persistent key-value store that only the owner's private key can
// read. A caller's key is never written: the file holds a 32-byte hash of
// it, keyed by a digest of the private key. A value is stored as a box from
// the owner's key to itself. Every accepted put and remove commits at once.
//
// The store adds no lock of its own; each call on the file is serialised by
// the file's, but a write and its commit are not atomic as a pair.
class PrivateKeyValueStore {
public:
    // Opens (creating when missing) the file at path. The private key is
    // kept by reference and must outlive the store. A statistics collector,
    // when given, receives the get and delete counts at destruction under
    // "StatKvs<statName>GetCount" and "StatKvs<statName>DeleteCount".
    PrivateKeyValueStore(const QString& path, const PrivateKey& privateKey, StatisticsCollector* statisticsCollector,
                         const QString& statName = QString());
    ~PrivateKeyValueStore();
    PrivateKeyValueStore(const PrivateKeyValueStore&) = delete;
    PrivateKeyValueStore& operator=(const PrivateKeyValueStore&) = delete;

    // The value stored under the key. Throws RuntimeException when nothing is
    // stored ("box is too small for encrypted data") or the entry does not
    // open with the owner's key ("Could not decrypt message").
    QByteArray get(const QByteArray& key) const;
    bool has(const QByteArray& key) const;
    // False when the write or its commit fails.
    bool put(const QByteArray& key, const QByteArray& value);
    // The commit's result; false without committing when the file refuses
    // the removal. A key that is not stored is removed all the same.
    bool remove(const QByteArray& key);
    // Every stored value that opens with the owner's key; the others are
    // skipped with a Warning each.
    Set<QByteArray> values() const;

private:
    QByteArray hashedKey(const QByteArray& key) const;

    const PrivateKey& _privateKey;
    Hash _hash;
    StatisticsCollector* _statisticsCollector;
    QString _statName;
    mutable ForestDb _db;
};
