#pragma once

#include "Pylvan/Download/ContentDownloader.h"
#include "Pylvan/Download/FlowControl.h"
#include "Pylvan/Download/ProjectStoreType.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <algorithm>
#include <chrono>
#include <optional>

class Exception;

// One GetValue request of the content downloader: one (store, key) from the
// peer of its lease, which it holds until the downloader erases it. It ends
// exactly once, through the downloader's parallelDownloaderFinished or
// parallelDownloaderFailed, possibly inside start(). On the downloader's
// thread, under its mutex.
//
// The downloader's request time-out counts from the last answer the peer's
// connection delivered, not from the sending: a request whose time-out
// passes while the connection still brings values (those queued before it
// on a slow link: values taken, or a large frame still arriving, see
// RPC::Hub::lastAnsweredBy) waits on for the same answer. Keepalives, the
// peer's own calls and its answers to other calls do not count: a request
// fails "Timed out", disconnecting the peer, once the connection has
// delivered no value for the whole time-out, and in any case maxWaitTimeouts
// time-outs after its turn came (its sending, or later the end of the last
// request to the peer sent before it), so that a peer that keeps a large
// frame coming but never this answer does not hold it for ever. The job then
// moves to its next remote.
// A request that its connection took along when a new connection to the
// peer replaced it is asked again of the peer at once (at most maxResends
// times), unless the connection ended because a request to the peer timed
// out since it was sent: then the job moves on as for any failure.
class ContentDownloader::ParallelDownloader {
public:
    using Clock = std::chrono::steady_clock;

    // How often one request is asked again before it fails.
    static constexpr int maxResends = 3;
    // How many time-outs a request may wait in all once its turn came.
    static constexpr int maxWaitTimeouts = 3;

    ParallelDownloader(ContentDownloader& downloader, const ProjectStoreType& storeType, const QByteArray& key,
                       FlowControl::Lease&& lease);
    ~ParallelDownloader();
    ParallelDownloader(const ParallelDownloader&) = delete;
    ParallelDownloader& operator=(const ParallelDownloader&) = delete;

    // Sends the request, unless the project is neither Joining nor Active,
    // the peer is not connected or does not serve "SynchronizationService2";
    // the answer (or "Timed out", see above) comes back through the
    // downloader's watcher bag.
    void start();

    const ProjectStoreType& storeType() const { return _storeType; }
    const QByteArray& key() const { return _key; }
    const PeerKey& peer() const { return _lease.peer(); }

    // The order in which the requests were sent (again, for one asked
    // again).
    quint64 sequence() const { return _sequence; }
    // A request to the same peer sent before this one ended at `when`: this
    // one's turn came then, unless it came later already.
    void turnCame(Clock::time_point when) { _turn = std::max(_turn, when); }

    // When a request whose time-out has passed at `now` fails: none when the
    // peer's connection delivered no answer (lastAnswered, none for never)
    // for the time-out or `now` is at or past giveUpAt, else how much longer
    // it waits (at least 1 ms): until the time-out after those last answer
    // bytes, at most until giveUpAt.
    static std::optional<std::chrono::milliseconds> waitLonger(const std::optional<Clock::time_point>& lastAnswered,
                                                               Clock::time_point now,
                                                               std::chrono::milliseconds timeout,
                                                               Clock::time_point giveUpAt);

private:
    void watch(std::chrono::milliseconds timeout);
    void received(const QByteArray& value);
    void failed(const Exception& e);
    void fail(const QString& message);
    // When the peer last delivered a value to the downloader, or bytes of a
    // large answer still arriving; none for neither since it connected.
    std::optional<Clock::time_point> lastAnswerFrom(const PeerKey& remote) const;
    // Whether the failure calls for asking the peer again: the loss of the
    // connection the request went out on while the peer is connected anew.
    bool worthAskingAgain(const QString& message) const;

    ContentDownloader& _downloader;
    ProjectStoreType _storeType;
    QByteArray _key;
    FlowControl::Lease _lease;
    QFuture<QByteArray> _answer;
    int _resends = 0;
    quint64 _sequence = 0;
    // When it was sent (again), and since when its answer is the next one
    // due (see above).
    Clock::time_point _sent;
    Clock::time_point _turn;
    // Past its time-out, waiting on while the connection delivers; counted
    // in the downloader's overdue requests of the peer until it ends.
    bool _overdue = false;
};
