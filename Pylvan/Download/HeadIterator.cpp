/*
 * Queues heads and settles one promise for each. The first next() only starts the iteration and
 * leaves its head at the front, where peers() finds it; each later call takes the front head off,
 * settles its promise and gives the new front.
 */
#include "Pylvan/Download/HeadIterator.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QMutexLocker>

HeadIterator::~HeadIterator() = default;

QFuture<void> HeadIterator::addHead(const QSharedPointer<ProjectVersion>& head, Set<PeerKey> peers)
{
    QMutexLocker lock(&_mutex);
    for (Head& queued : _heads) {
        if (queued.version == head) {
            queued.peers.unite(peers);
            return queued.promise.future();
        }
    }
    _heads.push_back(Head{head, peers, Promise<void>()});
    return _heads.back().promise.future();
}

QSharedPointer<ProjectVersion> HeadIterator::next(Result result, const EventLog::Event& cause)
{
    QMutexLocker lock(&_mutex);
    // Tested before the result, so First on an empty queue does not start the iteration: First is
    // still due once a head is queued.
    if (_heads.empty())
        return {};
    if (!_started) {
        if (result != First)
            throw RuntimeException("The HeadIterator should start off with 'Result::First'.", {}, HERE);
        _started = true;
        return _heads.front().version;
    }
    if (result == First)
        throw RuntimeException("Unexpected 'Result::First'.", {}, HERE);
    // Copied because pop_front() destroys the entry whose promise is settled next.
    const Head done = _heads.front();
    _heads.pop_front();
    if (result == Success)
        done.promise.setResult();
    else
        done.promise.setException(iterationFailed(cause));
    return _heads.empty() ? QSharedPointer<ProjectVersion>() : _heads.front().version;
}

Set<PeerKey> HeadIterator::peers() const
{
    QMutexLocker lock(&_mutex);
    return _heads.empty() ? Set<PeerKey>() : _heads.front().peers;
}

bool HeadIterator::isRunning() const
{
    QMutexLocker lock(&_mutex);
    return _started;
}
