/*
 * Holds the state of one download entry, with one mutex over progress, started flag and peer sets.
 * Each accessor locks only for its own call, so two calls in a row may see different states.
 */
#include "Pylvan/Project/DownloadInfo.h"

#include "Pylvan/Model/File.h"

#include <QMutexLocker>

DownloadInfo::DownloadInfo(const QString& nameValue, qint64 sizeValue, int typeValue,
                           const ProjectVersionPtr& versionValue, const std::shared_ptr<const File>& fileValue)
    : name(nameValue), size(sizeValue), type(typeValue), version(versionValue), file(fileValue)
{
}

double DownloadInfo::progress() const
{
    QMutexLocker lock(&_mutex);
    return _progress;
}

void DownloadInfo::setProgress(double progress)
{
    QMutexLocker lock(&_mutex);
    _progress = progress;
}

bool DownloadInfo::isStarted() const
{
    QMutexLocker lock(&_mutex);
    return _started;
}

void DownloadInfo::setStarted(bool started)
{
    QMutexLocker lock(&_mutex);
    _started = started;
}

QSet<PeerKey> DownloadInfo::peers() const
{
    // The copy is made under the lock, so the caller can iterate over it without locking.
    QMutexLocker lock(&_mutex);
    return _peers;
}

void DownloadInfo::addPeers(const Set<PeerKey>& peers)
{
    QMutexLocker lock(&_mutex);
    for (const PeerKey& peer : peers)
        _peers.insert(peer);
}

QSet<PeerKey> DownloadInfo::downloadingFrom() const
{
    QMutexLocker lock(&_mutex);
    return _downloadingFrom;
}

void DownloadInfo::setDownloadingFrom(const Set<PeerKey>& peers)
{
    // Clearing and refilling share one lock, so a reader cannot see a half-filled set. The peers()
    // set is not updated here.
    QMutexLocker lock(&_mutex);
    _downloadingFrom.clear();
    for (const PeerKey& peer : peers)
        _downloadingFrom.insert(peer);
}
