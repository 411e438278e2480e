/*
 * Wraps a file database so that keys go in hashed and values go in encrypted, both depending on
 * the owner's private key. Calls by key first pass through hashedKey(), then reach the database;
 * writes and removals end with a commit. Listing works on the hashed keys directly, since the
 * original keys cannot be recovered from them.
 */
#include "Pylvan/Identity/PrivateKeyValueStore.h"

#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QCryptographicHash>

namespace {

constexpr unsigned hashedKeyBytes = 32;

QByteArray hashKeyOf(const PrivateKey& privateKey)
{
    // The digest must stay the same for a given private key: with another algorithm, even
    // Sha3_256, get(), has() and remove() would no longer find existing entries.
    return QCryptographicHash::hash(privateKey.key().toQByteArray(), QCryptographicHash::Keccak_256);
}

} // namespace

PrivateKeyValueStore::PrivateKeyValueStore(const QString& path, const PrivateKey& privateKey,
                                           StatisticsCollector* statisticsCollector, const QString& statName)
    : _privateKey(privateKey),
      _hash(hashKeyOf(privateKey), hashedKeyBytes, true),
      _statisticsCollector(statisticsCollector),
      _statName(statName),
      _db(path)
{
}

PrivateKeyValueStore::~PrivateKeyValueStore()
{
    if (_statisticsCollector) {
        _statisticsCollector->addValue(QStringLiteral("StatKvs%1GetCount").arg(_statName),
                                       _db.getAndResetCounter(Counter::Get));
        _statisticsCollector->addValue(QStringLiteral("StatKvs%1DeleteCount").arg(_statName),
                                       _db.getAndResetCounter(Counter::Delete));
    }
}

QByteArray PrivateKeyValueStore::hashedKey(const QByteArray& key) const
{
    return _hash.hash(key);
}

QByteArray PrivateKeyValueStore::get(const QByteArray& key) const
{
    return _privateKey.decrypt(_db.get(hashedKey(key)));
}

bool PrivateKeyValueStore::has(const QByteArray& key) const
{
    return _db.has(hashedKey(key));
}

bool PrivateKeyValueStore::put(const QByteArray& key, const QByteArray& value)
{
    const QByteArray box = _privateKey.encrypt(value);
    if (!_db.put(hashedKey(key), box, true))
        return false;
    return _db.commit();
}

bool PrivateKeyValueStore::remove(const QByteArray& key)
{
    if (!_db.remove(hashedKey(key)))
        return false;
    return _db.commit();
}

Set<QByteArray> PrivateKeyValueStore::values() const
{
    Set<QByteArray> result;
    for (const QByteArray& storedKey : _db.keys()) {
        // storedKey is already a hash, so the database is asked directly; get() would hash it a
        // second time and miss the entry.
        const QByteArray box = _db.get(storedKey);
        try {
            // Equal values stored under different keys appear once, as the result is a set.
            result.insert(_privateKey.decrypt(box));
        } catch (const RuntimeException& e) {
            LOG_WARNING("Couldn't decrypt value in {_statName}", _statName, e.message());
        }
    }
    return result;
}
