/*
 * Fetches encrypted contents by the first half of their keys and passes them to the project's
 * merkle buffer under the full key. takeNext walks the map once, storeValue looks up the entry for
 * an arriving value and gives it to the buffer, and valueStored marks the entry and counts it. The
 * future finishes with the last marked entry; there is no commit step, as the writing belongs to
 * the buffer.
 */
#include "Pylvan/Download/BatchSyncPlaintext.h"

#include "Pylvan/Download/MerkleBuffer.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

BatchSyncPlaintext::BatchSyncPlaintext(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                                       const List<PeerKey>& remotes, const QString& subject)
    : ContentSync(storeType, remotes, subject)
{
    if (keys.isEmpty()) {
        LOG_NOTICE("Started a BatchSyncPlaintext with zero keys to download.");
        _futureInterface.setProgressValueAndText(_futureInterface.progressMaximum(), this->subject());
        _futureInterface.reportFinished();
    }
    // The first key with given first 32 bytes wins.
    for (const QByteArray& key : keys)
        _keys.emplace(key.left(32), std::make_tuple(key, false));
    // Set only after the map is filled: the begin of an empty map is its end, and takeNext would
    // hand out nothing.
    _nextKey = _keys.begin();
}

BatchSyncPlaintext::~BatchSyncPlaintext() = default;

QByteArray BatchSyncPlaintext::takeNext()
{
    if (_futureInterface.isFinished())
        return QByteArray();
    if (!_futureInterface.isStarted())
        _futureInterface.reportStarted();
    if (_nextKey == _keys.end())
        return QByteArray();
    return (_nextKey++)->first;
}

QFuture<void> BatchSyncPlaintext::storeValue(const QByteArray& key, const QByteArray& value, const PeerKey& remote)
{
    Q_UNUSED(remote);
    if (key.isEmpty() || value.isEmpty())
        throw RuntimeException(QStringLiteral("Key or Value is empty."), {}, HERE);
    if (_futureInterface.isFinished())
        throw RuntimeException(QStringLiteral("Batch sync is already finshed."), {}, HERE);
    const ProjectDescriptor::State state = storeType().descriptor->state();
    if (state != ProjectDescriptor::Joining && state != ProjectDescriptor::Active)
        throw RuntimeException(QStringLiteral("The project is not Active or Joining."), {}, HERE);
    // Values arrive under the 32-byte key that takeNext gave out. A full 64-byte key would not be
    // found here.
    const auto entry = _keys.find(key);
    if (entry == _keys.end())
        throw RuntimeException(QStringLiteral("Received a Key-Value that is not requested."), {}, HERE);
    // An entry already marked needs no second write, so the caller gets a future that is finished
    // at once.
    if (std::get<1>(entry->second)) {
        Promise<void> done;
        done.setResult();
        return done.future();
    }
    const std::shared_ptr<ProjectStore> store = storeType().descriptor->store();
    if (!store)
        throw RuntimeException(QStringLiteral("Could not get a pointer to the project store."), {}, HERE);
    // Before the buffer hashes it.
    refuseOversized(value);
    // The entry supplies the full key, because the arriving one lacks the half that decrypts the
    // content.
    return store->merkleBuffer().bufferedPut(std::get<0>(entry->second), value);
}

void BatchSyncPlaintext::valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
                                     const PeerKey& remote)
{
    Q_UNUSED(relation);
    if (key.isEmpty() || value.isEmpty())
        throw RuntimeException(QStringLiteral("Key or Value is empty."), {}, HERE);
    if (_futureInterface.isFinished())
        throw RuntimeException(QStringLiteral("Batch sync is already finshed."), {}, HERE);
    // A remote is credited even for a value another job wanted.
    addBytes(remote, (unsigned long)value.size());
    const auto entry = _keys.find(key);
    // An unknown key is no error here, unlike in storeValue: this is also called for values that
    // other jobs wanted. A repeated call for a marked entry must not raise the count again.
    if (entry == _keys.end() || std::get<1>(entry->second))
        return;
    std::get<1>(entry->second) = true;
    ++_stored;
    updateProgress();
    if (_stored == _keys.size())
        _futureInterface.reportFinished();
}

void BatchSyncPlaintext::updateProgress()
{
    const int maximum = _futureInterface.progressMaximum();
    const std::size_t total = _keys.size();
    int progress = maximum;
    // Cut down to a whole number: with a maximum of 100, one of three entries gives 33 and two
    // give 66. The test for the last entry makes the end exactly the maximum, free of rounding.
    if (_stored != total && total != 0)
        progress = int(double(_stored) / double(total) * double(maximum));
    _futureInterface.setProgressValueAndText(progress, subject());
}
