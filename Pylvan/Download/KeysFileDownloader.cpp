/*
 * Fetches the key list of one version page by page, from one peer at a time, into a KeysFile.
 * tryPeer() picks a connected peer and gets the file, iterate() sends a request, and
 * processResult() writes the page and calls iterate() again until the list ends. A peer that fails
 * leads to nextPeer(), while a local failure, such as a failed write, ends the job through fail().
 * missingKeys() uses none of this state and checks a set of keys against the store.
 */
#include "Pylvan/Download/KeysFileDownloader.h"

#include "Pylvan/Project/KeysFile.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QObject>
#include <QThread>

namespace {

// The states in which a listing may start or go on. The state can change between requests, so it
// is tested again on every answer and, in missingKeys(), before each key.
bool keysFileProjectIsRunning(const ProjectDescriptor& descriptor)
{
    const ProjectDescriptor::State state = descriptor.state();
    return state == ProjectDescriptor::Joining || state == ProjectDescriptor::Active;
}

} // namespace

ProjectContentDownloader::KeysFileDownloader::KeysFileDownloader(ProjectContentDownloader& downloader,
                                                                 const ProjectVersionPtr& version,
                                                                 const List<PeerKey>& remotes)
    : _downloader(downloader), _version(version)
{
    addRemotes(remotes);
}

ProjectContentDownloader::KeysFileDownloader::~KeysFileDownloader()
{
    if (!_future.isFinished())
        fail(QStringLiteral("Abort"));
    _keysFile.reset();
}

void ProjectContentDownloader::KeysFileDownloader::addRemotes(const List<PeerKey>& remotes)
{
    for (const PeerKey& peer : remotes) {
        // A second entry would give the peer a second attempt. Appending leaves _peerIndex valid,
        // and peers already passed are not tried again.
        if (!_remotes.contains(peer))
            _remotes.append(peer);
    }
}

void ProjectContentDownloader::KeysFileDownloader::start()
{
    if (!keysFileProjectIsRunning(_downloader._projectDescriptor)) {
        fail(QObject::tr("Project is not an Active or Joining state."));
        return;
    }
    if (!_future.isStarted())
        _future.reportStarted();
    tryPeer();
}

void ProjectContentDownloader::KeysFileDownloader::tryPeer()
{
    RPC::Hub& hub = _downloader._hub;
    // The index only moves forward, so a peer that is not connected now is skipped for good, even
    // if it connects later.
    while (_peerIndex < _remotes.size() && !hub.isConnectedTo(_remotes.at(_peerIndex)))
        ++_peerIndex;
    if (_peerIndex >= _remotes.size()) {
        fail(QObject::tr("Version keys could not be downloaded."));
        return;
    }
    const std::shared_ptr<ProjectStore> store = _downloader._projectDescriptor.store();
    if (!store) {
        fail(QStringLiteral("Can't get a pointer to ProjectStore"));
        return;
    }
    _keysFile = store->keysFileForVersion(_version->versionId());
    // The empty id makes iterate() send the version id and so open a new list with this peer; an
    // id from another peer must not carry over.
    _iteratorId.clear();
    _written = 0;
    _lastPage.clear();
    if (!_keysFile) {
        fail(QObject::tr("Could not create a KeysFile instance."));
        return;
    }
    // This ends the job instead of moving on, since the next peer would meet the same file.
    if (_keysFile->exists()) {
        const QString name = _keysFile->fileName();
        fail(QObject::tr("KeysFile already exists at '%1'.").arg(name));
        return;
    }
    iterate();
}

void ProjectContentDownloader::KeysFileDownloader::iterate()
{
    const PeerKey peer = _remotes.at(_peerIndex);
    RPC::Hub& hub = _downloader._hub;
    DeltaIterator request;
    request.uuidHash(NetworkUuidHash::hash(hub.peerKey(), peer, _downloader._projectDescriptor.projectUuid()));
    if (_iteratorId.isEmpty()) {
        request.versionId(_version->versionId());
        request.type(DeltaType::Diff);
    } else {
        request.iteratorId(_iteratorId);
    }
    const QFuture<DeltaIteratorResult> answer = hub.send<SynchronizationService::DeltaIterate>(peer, request);
    // The callbacks capture a bare this, so they test the weak pointer before they touch a member.
    const std::weak_ptr<char> alive = _alive;
    _downloader._watchers->watch(
        answer,
        [this, alive](const DeltaIteratorResult& result) {
            if (alive.lock())
                processResult(result);
        },
        [this, alive](const Exception& e) {
            if (!alive.lock())
                return;
            LOG_ERROR("Delta iterate rpc failed.", e.message());
            nextPeer();
        });
}

void ProjectContentDownloader::KeysFileDownloader::processResult(const DeltaIteratorResult& result)
{
    // Once the job has ended, _keysFile is null, so a late answer must not get as far as the
    // write.
    if (_future.isFinished())
        return;
    if (!keysFileProjectIsRunning(_downloader._projectDescriptor)) {
        dropAttempt();
        fail(QObject::tr("Project is not an Active or Joining state."));
        return;
    }
    // Keys and id together decide: neither means the peer has no list to give, both make a page,
    // and an id alone ends the list.
    const Set<QByteArray>& keys = result.keys();
    if (keys.isEmpty() && result.iteratorId().isEmpty()) {
        // This peer cannot serve the list.
        nextPeer();
        return;
    }
    if (!keys.isEmpty()) {
        // The first page sets the id, and later pages must carry the same one. A mismatch fails
        // the whole job, not just this peer's attempt.
        if (!_iteratorId.isEmpty() && _iteratorId != result.iteratorId()) {
            dropAttempt();
            fail(QObject::tr("Iterator id mismatch."));
            return;
        }
        // A peer that pages beyond the bounds, repeats itself or gives no id
        // to go on with never ends its list: the next peer starts afresh.
        if (result.iteratorId().isEmpty() || keys.size() > maxKeysPerPage || _lastPage.contains(keys) ||
            _written + uint64_t(keys.size()) > maxKeys) {
            LOG_WARNING("A peer's version key list is out of bounds.", keys.size(), _written);
            nextPeer();
            return;
        }
        if (!_keysFile->writeKeys(keys)) {
            dropAttempt();
            fail(QObject::tr("Writing to the KeysFile failed."));
            return;
        }
        // Keys are counted as they arrive, repeats included. Full pages of 1024 reach maxKeys (1
        // << 24) after 16384 pages, and one more page is refused.
        _written += uint64_t(keys.size());
        // The next page is refused if it lies wholly within this one; a single new key lets it
        // pass.
        _lastPage = keys;
        _iteratorId = result.iteratorId();
        iterate();
        return;
    }
    // An id without keys: the list is complete.
    const bool committed = _keysFile->commit();
    dropAttempt();
    if (!committed) {
        fail(QObject::tr("Could not commit the keys file."));
        return;
    }
    _future.reportFinished();
}

void ProjectContentDownloader::KeysFileDownloader::nextPeer()
{
    // Dropped first, because tryPeer() may find no peer left and end the job, and the partial list
    // must not stay behind.
    dropAttempt();
    ++_peerIndex;
    tryPeer();
}

void ProjectContentDownloader::KeysFileDownloader::dropAttempt()
{
    _keysFile.reset();
    _iteratorId.clear();
    _written = 0;
    _lastPage.clear();
}

void ProjectContentDownloader::KeysFileDownloader::fail(const QString& message)
{
    if (_future.isFinished())
        return;
    // A job can fail before start() ran, for instance when it is destroyed unused; its future
    // still passes through the started state.
    if (!_future.isStarted())
        _future.reportStarted();
    _future.reportException(RuntimeException(message, {}, HERE));
    _future.reportFinished();
    _keysFile.reset();
}

Set<QByteArray> ProjectContentDownloader::KeysFileDownloader::missingKeys(const Set<QByteArray>& keys,
                                                                          const std::weak_ptr<ProjectStore>& store,
                                                                          const ProjectDescriptor& descriptor,
                                                                          const QFuture<void>& version)
{
    Set<QByteArray> missing;
    // With no keys the result is empty and none of the checks below runs.
    for (const QByteArray& key : keys) {
        // Tested before isFinished(), because a future that ended with an exception is both
        // canceled and finished: it is reported as canceled.
        if (version.isCanceled())
            throw RuntimeException(QStringLiteral("Future is canceled."), {}, HERE);
        if (version.isFinished())
            throw RuntimeException(QStringLiteral("Future is ended prematurely."), {}, HERE);
        if (QThread::currentThread()->isInterruptionRequested())
            throw RuntimeException(QStringLiteral("Interrruption requested."), {}, HERE);
        if (!keysFileProjectIsRunning(descriptor))
            throw RuntimeException(QStringLiteral("ProjectDescriptor is not in an Active or Joining state."), {},
                                   HERE);
        // Locked anew for each key, so that a long list does not keep the store alive from one key
        // to the next.
        const std::shared_ptr<ProjectStore> held = store.lock();
        if (!held)
            throw RuntimeException(QStringLiteral("Can't get a pointer to the ProjectStore."), {}, HERE);
        if (!held->content(true).ciphertext().has(key).result())
            missing.insert(key);
    }
    return missing;
}
