#pragma once

// Doubles for the content downloader's tests: a hub whose GetValue calls
// wait for the test's answer, error or cancellation (or are answered by a
// peer server double, PeerServer.h), and a job that records what the
// downloader hands it.
#include "PeerServer.h"

#include "Pylvan/Download/ContentSync.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Support/FakeHub.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QtConcurrent>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace DownloadTesting {

// The hub double: every call is kept, unanswered, until the test answers,
// fails or cancels it. Connection state and served procedures per peer come
// from FakeHub.
class ScriptedHub : public FakeHub {
public:
    struct Call {
        PeerKey peer;
        QByteArray procedureId;
        QByteArray payload;
        std::unique_ptr<RPC::PromiseBase> promise;
    };

    // The peer is connected and serves "SynchronizationService2".
    void serve(const PeerKey& peer)
    {
        setConnected(peer, true);
        setFilter(peer, RPC::Protocol::Filter(SynchronizationService2::identifiers(), 0.000001));
    }

    // The peer is connected, serves "SynchronizationService2", and answers
    // the synchronization procedures through the server double, on Qt's
    // global pool; every such call is recorded (served...).
    void serveFrom(const PeerKey& peer, std::shared_ptr<PeerServer> server)
    {
        serve(peer);
        QMutexLocker lock(&_callsMutex);
        _servers[peer] = std::move(server);
    }

    void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                std::unique_ptr<RPC::PromiseBase> promise) override
    {
        QMutexLocker lock(&_callsMutex);
        const auto server = _servers.find(peer);
        if (server != _servers.end() && !held.contains(procedureId)) {
            _served.push_back(Served{peer, procedureId, payload});
            std::shared_ptr<RPC::PromiseBase> pending(std::move(promise));
            QtConcurrent::run([pending, peer, procedureId, payload, server = server.value(), self = peerKey()] {
                try {
                    QByteArray response;
                    if (server->answer(self, procedureId, payload, &response))
                        pending->succeed(response);
                    else
                        pending->fail(RuntimeException(QStringLiteral("Couldn't find procedure"), {}, HERE));
                } catch (const Exception& e) {
                    pending->fail(e);
                }
            });
            return;
        }
        if (autoAnswer) {
            // Answered on the pool, as a session would from its thread.
            ++_answered;
            std::shared_ptr<RPC::PromiseBase> pending(std::move(promise));
            const QByteArray key = std::get<2>(RPC::Payload<GetValueRequest>::decode(payload));
            QtConcurrent::run([pending, key, answer = autoAnswer] { pending->succeed(answer(key)); });
            return;
        }
        _calls.push_back(Call{peer, procedureId, payload, std::move(promise)});
    }

    // The bytes per second the peer's connection has been delivering, as the
    // hub tells it (none unless set): keepalives, or the peer's own calls,
    // no answers. While it delivers, its last bytes
    // arrived just now; set to 0, they arrived when it was set.
    void setDelivering(const PeerKey& peer, quint64 bytesPerSecond)
    {
        QMutexLocker lock(&_callsMutex);
        if (bytesPerSecond == 0 && _delivering.value(peer) > 0)
            _lastReceived[peer] = std::chrono::steady_clock::now();
        _delivering[peer] = bytesPerSecond;
    }
    // Whether bytes of a large answer keep arriving from the peer, as the hub
    // tells it (RPC::Hub::lastAnsweredBy): while answering, the last answer
    // bytes arrived just now; set to false, they arrived when it was set.
    void setAnswering(const PeerKey& peer, bool answering)
    {
        QMutexLocker lock(&_callsMutex);
        if (!answering && _answering.value(peer))
            _lastAnswered[peer] = std::chrono::steady_clock::now();
        _answering[peer] = answering;
    }
    std::optional<std::chrono::steady_clock::time_point> lastAnsweredBy(const PeerKey& peer) const override
    {
        QMutexLocker lock(&_callsMutex);
        if (_answering.value(peer))
            return std::chrono::steady_clock::now();
        const auto last = _lastAnswered.constFind(peer);
        if (last == _lastAnswered.constEnd())
            return std::nullopt;
        return *last;
    }
    std::pair<Speed, Speed> speedFor(const PeerKey& peer) const override
    {
        QMutexLocker lock(&_callsMutex);
        return {Speed(0), Speed(_delivering.value(peer))};
    }
    std::optional<std::chrono::steady_clock::time_point> lastReceivedFrom(const PeerKey& peer) const override
    {
        QMutexLocker lock(&_callsMutex);
        if (_delivering.value(peer) > 0 || _answering.value(peer))
            return std::chrono::steady_clock::now();
        const auto last = _lastReceived.constFind(peer);
        if (last == _lastReceived.constEnd())
            return std::nullopt;
        return *last;
    }

    // Calls of these procedures are kept for the test even to a peer with a
    // server double; set before the first call.
    QSet<QByteArray> held;

    // When set (before the first call), every call is answered at once on
    // Qt's global pool with the value for its key; nothing is kept.
    std::function<QByteArray(const QByteArray& key)> autoAnswer;
    int answered() const
    {
        QMutexLocker lock(&_callsMutex);
        return _answered;
    }

    int sent() const
    {
        QMutexLocker lock(&_callsMutex);
        return int(_calls.size());
    }
    // Calls not yet answered, failed or cancelled.
    int open() const
    {
        QMutexLocker lock(&_callsMutex);
        int count = 0;
        for (const Call& call : _calls)
            count += call.promise ? 1 : 0;
        return count;
    }
    PeerKey peerOf(int index) const
    {
        QMutexLocker lock(&_callsMutex);
        return _calls.at(std::size_t(index)).peer;
    }
    QByteArray payloadOf(int index) const
    {
        QMutexLocker lock(&_callsMutex);
        return _calls.at(std::size_t(index)).payload;
    }
    QByteArray procedureOf(int index) const
    {
        QMutexLocker lock(&_callsMutex);
        return _calls.at(std::size_t(index)).procedureId;
    }
    // The key a GetValue call asked for (its first 32 bytes).
    QByteArray keyOf(int index) const { return std::get<2>(RPC::Payload<GetValueRequest>::decode(payloadOf(index))); }

    // The calls answered by a server double, in order: their procedures and
    // payloads (of one procedure, or of all when none is given).
    struct Served {
        PeerKey peer;
        QByteArray procedureId;
        QByteArray payload;
    };
    std::vector<Served> served(const QByteArray& procedureId = QByteArray()) const
    {
        QMutexLocker lock(&_callsMutex);
        std::vector<Served> result;
        for (const Served& call : _served)
            if (procedureId.isEmpty() || call.procedureId == procedureId)
                result.push_back(call);
        return result;
    }
    template <typename Request>
    std::vector<Request> servedRequests(const QByteArray& procedureId) const
    {
        std::vector<Request> result;
        for (const Served& call : served(procedureId))
            result.push_back(RPC::Payload<Request>::decode(call.payload));
        return result;
    }

    void answer(int index, const QByteArray& value) { take(index)->succeed(value); }
    void fail(int index, const QString& message)
    {
        take(index)->fail(RuntimeException(message, {}, HERE));
    }
    // The call's promise goes away unanswered: "Canceled".
    void cancel(int index) { take(index).reset(); }

private:
    std::unique_ptr<RPC::PromiseBase> take(int index)
    {
        QMutexLocker lock(&_callsMutex);
        std::unique_ptr<RPC::PromiseBase> promise = std::move(_calls.at(std::size_t(index)).promise);
        if (!promise)
            throw RuntimeException(QStringLiteral("call already ended"), {}, HERE);
        return promise;
    }

    mutable QMutex _callsMutex;
    std::deque<Call> _calls;
    std::vector<Served> _served;
    QHash<PeerKey, std::shared_ptr<PeerServer>> _servers;
    QHash<PeerKey, quint64> _delivering;
    QHash<PeerKey, std::chrono::steady_clock::time_point> _lastReceived;
    QHash<PeerKey, bool> _answering;
    QHash<PeerKey, std::chrono::steady_clock::time_point> _lastAnswered;
    int _answered = 0;
};

// What a recording job was handed; shared with the test, since the
// downloader destroys the job once it is done.
struct Recording {
    struct Stored {
        QByteArray key;
        ContentSync::SyncRelation relation;
    };
    // Stores wait for the test instead of finishing at once.
    bool holdStores = false;
    // storeValue throws this message when it is not empty.
    QString throwOnStore;
    std::vector<Promise<void>> heldStores;
    std::vector<std::pair<QByteArray, QByteArray>> values;
    std::vector<Stored> stored;
    bool destroyed = false;
};

// A job of given keys that records every value handed to it. It finishes
// when each of its keys was stored, by itself or another job.
class RecordingJob : public ContentSync {
public:
    RecordingJob(const ProjectStoreType& storeType, const List<QByteArray>& keys, const List<PeerKey>& remotes,
                 std::shared_ptr<Recording> recording = std::make_shared<Recording>())
        : ContentSync(storeType, remotes, QStringLiteral("recording")), recording(std::move(recording)), _keys(keys)
    {
    }
    ~RecordingJob() override { recording->destroyed = true; }

    QByteArray takeNext() override
    {
        if (_futureInterface.isFinished())
            return QByteArray();
        if (!_futureInterface.isStarted())
            _futureInterface.reportStarted();
        if (_next >= _keys.size())
            return QByteArray();
        return _keys.at(_next++);
    }

    QFuture<void> storeValue(const QByteArray& key, const QByteArray& value, const PeerKey&) override
    {
        if (!recording->throwOnStore.isEmpty())
            throw RuntimeException(recording->throwOnStore, {}, HERE);
        recording->values.push_back({key, value});
        Promise<void> store;
        if (recording->holdStores)
            recording->heldStores.push_back(store);
        else
            store.setResult();
        return store.future();
    }

    void valueStored(const QByteArray& key, const QByteArray& value, SyncRelation relation,
                     const PeerKey& remote) override
    {
        addBytes(remote, (unsigned long)value.size());
        recording->stored.push_back({key, relation});
        if (_keys.contains(key) && !_done.contains(key))
            _done.append(key);
        if (_done.size() == _keys.size())
            _futureInterface.reportFinished();
    }

    std::shared_ptr<Recording> recording;

private:
    List<QByteArray> _keys;
    List<QByteArray> _done;
    int _next = 0;
};

} // namespace DownloadTesting
