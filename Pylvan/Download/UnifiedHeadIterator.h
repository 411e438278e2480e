#pragma once

#include "Pylvan/Download/HeadIteratorInterface.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

// The iterator of a project that keeps its whole history: it walks the
// history of every head it is given towards the roots, the heads taking
// turns one version each, and hands out every version once.
//
// Versions already present are never handed out: the base versions given at
// construction (the device's own heads) with everything between them and
// their common ancestor, and, per head, everything between the base and the
// head's stop version, the lowest single common ancestor of base and head,
// where that head's walk ends. A head that meets a version another head
// handed out waits for that head (Dependant) and ends with its outcome.
//
// The resume file keeps the progress of a history download across restarts:
// each version reported downloaded (next(Success)) adds a line, the
// base64url text of the Keccak-256 digest of its version id (43 characters)
// and a line feed; a new iterator on the file walks past the listed versions
// without handing them out. Lines of any other form are skipped, and an
// unfinished last line (a write cut off) is cut away when the file is
// opened. The file is removed when the iteration ends.
//
// Lines are gathered and appended in batches: one write and one data sync
// for every resumeBatchLines versions, or for the versions of the last
// resumeBatchMs when fewer, and for what is left when the iterator is
// destroyed. A crash or a power cut loses at most the batch not yet
// written: those versions are walked again, as if never reported.
//
// Walks are iterative: no recursion grows with the length of the history.
class UnifiedHeadIterator : public HeadIteratorInterface {
public:
    static constexpr int resumeBatchLines = 4096;
    static constexpr int resumeBatchMs = 1000;
    // Makes each version's line a batch of its own in this process, written
    // and synced at once: for tests that stop a walk after a given version.
    static void setWriteEachLine(bool each);

    // One head's walk and outcome; only used under the iterator's mutex.
    class Head {
    public:
        enum State { Running = 0, Dependant = 1, Failed = 2, Finished = 3 };

        // The walk of one head: the head first, then down single parents;
        // at a merge, first every version of the merged region (the parents
        // and everything between them and their lowest single common
        // ancestor), then on from that ancestor.
        class Iterator {
        public:
            explicit Iterator(const QSharedPointer<ProjectVersion>& head);

            // The next version; null once the walk ran out (and ever after).
            // Failures of the graph (a parent the store lacks, a merge
            // without a single common ancestor) pass through and leave the
            // walk where it was.
            QSharedPointer<ProjectVersion> next();
            QSharedPointer<ProjectVersion> current() const { return _current; }
            bool hasPending() const { return !_pending.empty(); }

        private:
            std::deque<QSharedPointer<ProjectVersion>> _pending;
            QSharedPointer<ProjectVersion> _next;
            QSharedPointer<ProjectVersion> _current;
        };

        Head(const QSharedPointer<ProjectVersion>& head, const Set<PeerKey>& peers,
             const QSharedPointer<ProjectVersion>& stop);
        Head(const Head&) = delete;
        Head& operator=(const Head&) = delete;

        // The version handed out last while Running, else null.
        QSharedPointer<ProjectVersion> current() const;
        // The walk's next version; at the stop version, or when the walk runs
        // out, the head finishes successfully and null is given.
        QSharedPointer<ProjectVersion> next();
        // Ends the head and every head waiting for it. Throws RuntimeException
        // "Can't finish when not in a Running or Dependant state." and "Head
        // in dependency list but not in a Dependant state.".
        // A failure fails them over the cause (see iterationFailed).
        void finish(bool success, const EventLog::Event& cause = EventLog::Event());
        // This head met a version that other handed out: it waits for other,
        // ends with it, or (with merged versions still pending) goes on.
        // Throws "Can't set dependency in a non Running state." and
        // "Undefined iterator head state.".
        void setHandled(Head& other);
        // Its own peers and those of every head waiting for it.
        Set<PeerKey> peers() const;
        void addPeers(const Set<PeerKey>& peers) { _peers.unite(peers); }

        State state() const { return _state; }
        QSharedPointer<ProjectVersion> head() const { return _head; }
        QFuture<void> future() const { return _promise.future(); }

    private:
        Iterator _iterator;
        QSharedPointer<ProjectVersion> _head;
        Promise<void> _promise;
        State _state = Running;
        std::vector<Head*> _dependants;
        // What failed it, for the heads that meet it later.
        EventLog::Event _cause;
        QSharedPointer<ProjectVersion> _stop;
        Set<PeerKey> _peers;
    };

    // Without bases every head is walked to its roots. Throws RuntimeException
    // "Failed to open or create UnifiedHeadIterator file at <path>" when the
    // resume file cannot be opened (it is made when missing), and the
    // failures of the common-ancestor search over two or more bases.
    UnifiedHeadIterator(const Set<QSharedPointer<ProjectVersion>>& bases, std::optional<QString> file);
    UnifiedHeadIterator();
    explicit UnifiedHeadIterator(const QString& file);
    explicit UnifiedHeadIterator(const Set<QSharedPointer<ProjectVersion>>& bases);
    UnifiedHeadIterator(const Set<QSharedPointer<ProjectVersion>>& bases, const QString& file);
    UnifiedHeadIterator(const UnifiedHeadIterator&) = delete;
    UnifiedHeadIterator& operator=(const UnifiedHeadIterator&) = delete;
    // Leaves the resume file, with the batch not yet written appended to it
    // (a failure is logged); unfinished futures fail with "The promise was
    // destroyed before it finished.".
    ~UnifiedHeadIterator() override;

    // Throws "Can't accept null" for a null head; the failures of the
    // common-ancestor search with the base pass through, nothing changed.
    // A head added while running takes its turn after the heads before it.
    QFuture<void> addHead(const QSharedPointer<ProjectVersion>& head, Set<PeerKey> peers) override;
    // Null, with nothing changed, without heads. While idle any result but
    // First throws "The UnifiedHeadIterator should start off with
    // 'Result::First'."; while running First throws "Unexpected
    // 'Result::First'.", Failure fails the head of the version handed out
    // last (and the heads waiting for it), Success adds that version to the
    // resume file's batch, written when full or due ("Failed to write to
    // UnifiedHeadIterator file.", the batch kept for the next try). Null once
    // no head runs: the
    // iteration ends, the heads are dropped and the resume file removed
    // ("Failed to remove iterator file at <path>").
    QSharedPointer<ProjectVersion> next(Result result, const EventLog::Event& cause = EventLog::Event()) override;
    // While running, the peers of the head whose version was handed out last.
    Set<PeerKey> peers() const override;
    bool isRunning() const override;

    // The key of a version in the visited map and the resume file: the
    // Keccak-256 digest of its version id.
    static QByteArray versionHash(const ProjectVersion& version);
    // The resume file's line for a version hash, line feed included.
    static QByteArray resumeLine(const QByteArray& hash);

private:
    // Picks the next version; ends the iteration when no head runs.
    QSharedPointer<ProjectVersion> nextVersion();
    bool anyRunning() const;
    void endIteration();
    void readResumeFile();
    void appendToResumeFile(const QSharedPointer<ProjectVersion>& version);
    // Appends and syncs the batch; returns the failure, or empty.
    QString writeBatch();
    void markPresent(const QSharedPointer<ProjectVersion>& version);

    mutable QMutex _mutex;
    std::deque<std::unique_ptr<Head>> _heads;
    // Version hash -> the head that handed it out, or null for a version
    // present or finished.
    QHash<QByteArray, Head*> _visited;
    std::optional<QString> _file;
    // Resume-file lines not yet written, and how many.
    QByteArray _batch;
    int _batchLines = 0;
    QElapsedTimer _sinceWrite;
    QSharedPointer<ProjectVersion> _base;
    bool _running = false;
};
