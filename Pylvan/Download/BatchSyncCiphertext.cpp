/*
 * Fetches a set of keys for one store and finishes its future once their values are committed.
 * takeNext hands out keys, storeValue puts an arriving value through one shared writer, and
 * valueStored marks the key and counts it. Only valueStored moves the job forward, so a value that
 * another job fetched counts as well. The last marked key starts the commit, and the commit's
 * outcome ends the future.
 */
#include "Pylvan/Download/BatchSyncCiphertext.h"

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

#include <QMetaObject>

namespace {

// Checked for each value and not just at the start, since the project's state can change while the
// batch runs.
void requireUsable(const ProjectDescriptor& descriptor)
{
    const ProjectDescriptor::State state = descriptor.state();
    if (state != ProjectDescriptor::Joining && state != ProjectDescriptor::Active)
        throw RuntimeException(QStringLiteral("The project is not Active or Joining."), {}, HERE);
}

} // namespace

BatchSyncCiphertext::BatchSyncCiphertext(const ProjectStoreType& storeType, const List<QByteArray>& keys,
                                         const List<PeerKey>& remotes, const QString& subject,
                                         ContentDownloader& downloader)
    : ContentSync(storeType, remotes, subject), _downloader(downloader)
{
    if (keys.isEmpty()) {
        LOG_NOTICE("Started a BatchSyncCiphertext with zero keys to download.");
        _futureInterface.setProgressValueAndText(_futureInterface.progressMaximum(), this->subject());
        _futureInterface.reportFinished();
    }
    // The hash merges repeated keys: a list of A, B, A gives two entries, and the batch is
    // complete at two stored values.
    for (const QByteArray& key : keys)
        _keys.insert(key, false);
    // Taken after the last insertion, because inserting into a QHash can rehash it and invalidate
    // iterators. No key may be added later for the same reason.
    _nextKey = _keys.begin();
}

BatchSyncCiphertext::~BatchSyncCiphertext() = default;

// Moves forward only, so a key is offered at most once, and one stored in the meantime is passed
// over. An empty result means there is nothing left to hand out, not that the batch is done.
QByteArray BatchSyncCiphertext::takeNext()
{
    if (_futureInterface.isFinished())
        return QByteArray();
    if (!_futureInterface.isStarted())
        _futureInterface.reportStarted();
    while (_nextKey != _keys.end()) {
        const auto candidate = _nextKey++;
        if (!candidate.value())
            return candidate.key();
    }
    return QByteArray();
}

// Returns the future of the write and leaves the entry unmarked; the key counts only when
// valueStored is called for it.
QFuture<void> BatchSyncCiphertext::storeValue(const QByteArray& key, const QByteArray& value, const PeerKey& remote)
{
    Q_UNUSED(remote);
    if (key.isEmpty() || value.isEmpty())
        throw RuntimeException(QStringLiteral("Key or Value is empty."), {}, HERE);
    if (_futureInterface.isFinished())
        throw RuntimeException(QStringLiteral("Batch sync is already finshed."), {}, HERE);
    requireUsable(*storeType().descriptor);
    const auto entry = _keys.constFind(key);
    if (entry == _keys.constEnd())
        throw RuntimeException(QStringLiteral("Received a Key-Value that is not requested."), {}, HERE);
    if (entry.value()) {
        Promise<void> done;
        done.setResult();
        return done.future();
    }
    // Before the put hashes it.
    refuseOversized(value);
    // The writer is opened with the first value that needs it. A batch whose values were all
    // stored by other jobs has none, which commitAndFinish allows for.
    if (!_writer) {
        const std::shared_ptr<ProjectStore> store = storeType().descriptor->store();
        if (!store)
            throw RuntimeException(QStringLiteral("Could not get a pointer to the ProjectStore"), {}, HERE);
        ProjectStore::Domain domain =
            storeType().domain != ProjectStoreType::Metadata ? store->content(true) : store->metadata();
        _writer = std::make_unique<ContentAddressed::Writer>(domain.ciphertext().writer());
    }
    // The put checks that the key is the value's own address.
    Promise<void> stored(QStringLiteral("The promise was destroyed before it finished."));
    _downloader.watcher()->watch(_writer->put(key, value, true), stored, stored);
    return stored.future();
}

void BatchSyncCiphertext::valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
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
    if (entry == _keys.end() || entry.value())
        return;
    // The flag and the counter change together and once per entry, so the comparison below is met
    // once and the commit starts once.
    entry.value() = true;
    ++_stored;
    updateProgress();
    // Queued, so the downloader's poke runs from its event loop and not inside this call.
    QMetaObject::invokeMethod(&_downloader, "poke", Qt::QueuedConnection);
    if (_stored == std::size_t(_keys.size()))
        commitAndFinish();
}

void BatchSyncCiphertext::updateProgress()
{
    const int maximum = _futureInterface.progressMaximum();
    const std::size_t total = std::size_t(_keys.size());
    int progress = maximum;
    // The result is cut down to a whole number: with a maximum of 100, 3 of 8 keys give 37. The
    // maximum itself appears only when all keys are stored.
    if (_stored != total && total != 0)
        progress = int(double(_stored) / double(total) * double(maximum));
    _futureInterface.setProgressValueAndText(progress, subject());
}

void BatchSyncCiphertext::commitAndFinish()
{
    if (!_writer) {
        _futureInterface.reportFinished();
        return;
    }
    // Success only once the values are committed; a failed commit fails the
    // batch. The job may be gone by then: the handlers hold the future's
    // interface, not the job.
    QFutureInterface<void> job = _futureInterface;
    // Until the commit ends, the future is unfinished, so valueStored still accepts late values
    // and credits their remotes.
    _downloader.watcher()->watch(
        _writer->commit(),
        [job]() mutable {
            if (!job.isFinished())
                job.reportFinished();
        },
        [job](const Exception& e) mutable {
            if (job.isFinished())
                return;
            job.reportException(RuntimeException(ContentSync::failureText(e), {}, HERE));
            // Reporting an exception does not finish the future by itself; without this call,
            // anyone waiting for the end would go on waiting.
            job.reportFinished();
        });
}
