#pragma once

#include "Pylvan/Project/ProjectVersion.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Logging/EventLog/Event.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Set.h"

#include <QFuture>
#include <QSharedPointer>

// What a project's content downloader walks: it hands each new head, with the
// peers known to hold it, to a head iterator, then asks for one version at a
// time and reports after each whether its download succeeded. The iterator
// chooses the order, hands out each version at most once, names the peers to
// ask for the current version, and finishes one future per head once that
// head's share of the work is done.
//
//   QFuture<void> done = iterator.addHead(head, peers);
//   for (ProjectVersionPtr version = iterator.next(HeadIteratorInterface::First); version;) {
//       const bool ok = download(version, iterator.peers());
//       version = iterator.next(ok ? HeadIteratorInterface::Success : HeadIteratorInterface::Failure);
//   }
//
// HeadIterator hands out the heads alone; UnifiedHeadIterator walks their
// histories down to the roots (or to versions already present). Every
// operation of an iterator holds the iterator's one mutex, so heads may be
// added and peers read from any thread while another calls next.
class HeadIteratorInterface {
public:
    // What became of the version handed out last: First starts an iteration
    // and reports nothing.
    enum Result { First = 0, Success = 1, Failure = 2 };

    virtual ~HeadIteratorInterface() = default;

    // The future finishes when the head is done with, and fails with "Head
    // iteration failed." when a download it waited for failed: over the
    // frames of that download's failure (the cause given with the Failure),
    // so that the head's failure names why.
    virtual QFuture<void> addHead(const QSharedPointer<ProjectVersion>& head, Set<PeerKey> peers) = 0;
    // The next version to download; null when nothing is left. With
    // Failure, cause is what failed the version's download (may be empty).
    virtual QSharedPointer<ProjectVersion> next(Result result, const EventLog::Event& cause = EventLog::Event()) = 0;
    // The peers to ask for the version handed out last.
    virtual Set<PeerKey> peers() const = 0;
    virtual bool isRunning() const = 0;

protected:
    // "Head iteration failed.", over the cause's frames when it has any.
    static RuntimeException iterationFailed(const EventLog::Event& cause)
    {
        if (cause.frames().isEmpty())
            return RuntimeException(QStringLiteral("Head iteration failed."), {}, HERE);
        return RuntimeException(cause).withFrame(QStringLiteral("Head iteration failed."), {}, HERE);
    }
};
