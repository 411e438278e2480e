#pragma once

#include "Pylvan/Download/HeadIteratorInterface.h"
#include "Wemba/Util/Promise.h"

#include <QMutex>

#include <deque>

// The iterator of a project that only keeps part of its contents: it hands
// out the heads themselves, first in first out, and nothing of their
// histories. Each head's future finishes when the downloader reports on it.
class HeadIterator : public HeadIteratorInterface {
public:
    HeadIterator() = default;
    HeadIterator(const HeadIterator&) = delete;
    HeadIterator& operator=(const HeadIterator&) = delete;
    // Unfinished futures fail with "The promise was destroyed before it
    // finished.".
    ~HeadIterator() override;

    // A version object already queued gets the peers added and gives its
    // queued future; any other is queued at the end.
    QFuture<void> addHead(const QSharedPointer<ProjectVersion>& head, Set<PeerKey> peers) override;
    // Null with nothing queued, whatever the result. Before the first First
    // any other result throws RuntimeException "The HeadIterator should start
    // off with 'Result::First'."; First gives the front head. Once started,
    // First throws "Unexpected 'Result::First'."; Success finishes the front
    // head's future and any other result fails it with "Head iteration
    // failed." (over the cause's frames), and the next head is given.
    QSharedPointer<ProjectVersion> next(Result result, const EventLog::Event& cause = EventLog::Event()) override;
    // The front head's peers.
    Set<PeerKey> peers() const override;
    // True from the first First on.
    bool isRunning() const override;

private:
    struct Head {
        QSharedPointer<ProjectVersion> version;
        Set<PeerKey> peers;
        Promise<void> promise;
    };

    std::deque<Head> _heads;
    bool _started = false;
    mutable QMutex _mutex;
};
