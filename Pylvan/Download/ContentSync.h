#pragma once

#include "Pylvan/Download/ProjectStoreType.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureInterface>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

// One job of the content downloader: the store it fills, the peers it may
// fetch from (its remotes, in order, each with the value bytes it delivered)
// and the future through which its caller follows progress (0 to 100, the
// subject as progress text) and the outcome.
//
// A strategy says which key to ask for next (takeNext), how to store a value
// (storeValue) and what a stored value means to it (valueStored); the
// downloader says when to ask and from whom. The future starts out Throttled
// (not started); the strategy reports it started on its first takeNext() and
// finished when it is complete. It fails exactly once: through
// processFailure, abort or the destructor ("Aborted"). A job is used only on
// the downloader's thread, under its mutex; its future may be watched from
// any thread.
class Exception;

class ContentSync {
public:
    // How a stored value relates to a job.
    enum SyncRelation : int {
        // Stored by this job's own storeValue.
        Self = 0,
        // This job waited for the same key; another job stored it.
        Requested = 1,
        // Stored by another job on the same store; this job had not asked.
        Unrelated = 2,
    };

    ContentSync(const ProjectStoreType& storeType, const List<PeerKey>& remotes, const QString& subject);
    ContentSync(const ContentSync&) = delete;
    ContentSync& operator=(const ContentSync&) = delete;
    // Fails an unfinished future with "Aborted".
    virtual ~ContentSync();

    // The largest value a job takes from a peer: the ciphertext of the
    // largest chunk any chunker may cut (chunkers refuse maxima beyond
    // RollingHashChunker::maximumChunkSizeLimit), with its segment tags and
    // headers. Nothing of a store is larger.
    static long long largestValueBytes();

    // What a failure says, cause included: the descriptions of the
    // exception's frames, outermost first, joined by ": " (as "Could not
    // commit: database or disk is full"), so that a job failed by its store
    // names the store's own reason.
    static QString failureText(const Exception& e);

    // The job's total size in bytes where the strategy knows one; 0 here.
    virtual unsigned long size() const;
    // The next key to fetch, each at most once while it is pending; empty
    // when there is nothing to ask for now. Never blocks.
    virtual QByteArray takeNext() = 0;
    // Stores a fetched value; the future finishes when it is stored. Throws
    // RuntimeException to fail the job.
    virtual QFuture<void> storeValue(const QByteArray& key, const QByteArray& value, const PeerKey& remote) = 0;
    // A value of this job's store was stored. Throws RuntimeException to fail
    // the job.
    virtual void valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
                             const PeerKey& remote) = 0;
    // Any failure fails the whole job with the message; on a finished job
    // only the failed invariant is logged.
    virtual void processFailure(const QByteArray& key, const QString& message);

    const ProjectStoreType& storeType() const { return _storeType; }
    const QString& subject() const { return _subject; }
    QFuture<void> future() const;
    bool isFinished() const;

    // The remote at the cursor, which then moves one on; none once every
    // remote has been handed out (it never wraps around).
    std::optional<PeerKey> nextPeer();
    // The same, after the remotes from the cursor on that `deferred` names
    // have moved behind the others, keeping their order: those are handed
    // out last, not dropped. Called before the first hand-out.
    std::optional<PeerKey> nextPeerDeferring(const std::function<bool(const PeerKey&)>& deferred);
    // The remote last handed out (the first one before any); none without
    // remotes.
    std::optional<PeerKey> currentPeer() const;
    // Appends the remote (again, if already listed); a cursor at the end now
    // points at it.
    void addRemote(const PeerKey& remote);
    // Credits the first listed entry of the remote.
    void addBytes(const PeerKey& remote, const unsigned long& bytes);
    // The remotes in order; only those that delivered bytes when
    // deliveringOnly.
    List<PeerKey> remotes(bool deliveringOnly) const;
    // Fails the future with "Aborted"; nothing on a finished job.
    void abort();

protected:
    using Remote = std::tuple<PeerKey, unsigned long long>;
    static List<Remote> toRemotesList(const List<PeerKey>& remotes);

    // Fails the future with the message, unless it already finished.
    void fail(const QString& message);
    // Throws RuntimeException "The value is larger than the largest chunk a
    // store takes." beyond largestValueBytes(), before anything hashes it.
    static void refuseOversized(const QByteArray& value);

    QFutureInterface<void> _futureInterface;

private:
    ProjectStoreType _storeType;
    List<Remote> _remotes;
    std::size_t _current = 0;
    QString _subject;
};
