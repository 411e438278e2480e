#pragma once

// The peer side of the synchronization procedures a device pulls metadata
// and values with, over a content-addressed store of the test's: it answers
// EstimateDifference, ListKeys (2000 keys a page), ListKeysByPrefix and
// GetValue as a peer's server does, and misbehaves when the test says so;
// DeltaIterate (a version's key list in pages) when the test gives the
// answers (deltaIterate, for example pagesOf).
// ScriptedHub answers through it (DownloadTesting.h); expose() puts it on a
// device's protocol map for the loopback network. Its switches are set
// before the first request; its answers come from any thread.
#include "Pylvan/Sync/Key.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Pylvan/Sync/SynchronizationService.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace DownloadTesting {

// A content-addressed store in memory.
inline ContentAddressed::Store memoryCas()
{
    return ContentAddressed::Store(std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore));
}

class PeerServer {
public:
    static constexpr int pageSize = 2000;
    // The store's key count up to which the server estimates, as the
    // synchronization server's maxEstimatedStoreKeys; a larger store answers
    // its key count. Set lower to reach that answer with a smaller store.
    std::atomic<long long> maxKeysForFilter{50000};
    static constexpr unsigned long long maxFilterEstimate = 10000;
    static constexpr int maxFilterBytes = 200000;

    // How one kind of answer misbehaves.
    struct Faults {
        // The hash of another project.
        bool wrongHash = false;
        // "content" instead of the request's domain.
        bool wrongDomain = false;
        // Keys of 31 and 33 bytes beside the right ones.
        bool shortKeys = false;
        // The peer's error answer with this text.
        QString error;
    };

    // self: the serving device; uuid: the project's.
    PeerServer(const PeerKey& self, const QByteArray& uuid, ContentAddressed::Store store)
        : _self(self), _uuid(uuid), _store(std::move(store))
    {
    }

    ContentAddressed::Store& store() { return _store; }
    // Another project of the same store; before the next request.
    void setUuid(const QByteArray& uuid) { _uuid = uuid; }

    EstimateDifferenceResult estimateDifference(const PeerKey& client, const EstimateDifferenceRequest& request)
    {
        check(estimateFaults);
        SetDifferenceEstimator theirs;
        if (!theirs.deserialize(request.differenceEstimator()))
            throw RuntimeException(QStringLiteral("Unreadable estimator"), {}, HERE);
        const ContentAddressed::Reader reader = _store.reader();
        const long long count = reader.keyCount().result();
        qint64 estimate = 0;
        QByteArray filterBytes;
        if (count > maxKeysForFilter.load()) {
            estimate = count;
        } else {
            const std::uint64_t estimated = reader.differenceEstimator().estimate(theirs);
            estimate = qint64(std::min<std::uint64_t>(estimated, std::uint64_t(std::numeric_limits<qint64>::max())));
            if (estimated != 0 && estimated <= maxFilterEstimate) {
                filterBytes = reader.prefixFilter((unsigned int)estimated).serialize();
                if (filterBytes.size() > maxFilterBytes)
                    filterBytes.clear();
            }
        }
        if (estimateOverride)
            estimate = *estimateOverride;
        if (filterOverride)
            filterBytes = *filterOverride;
        return EstimateDifferenceResult(hashFor(client, estimateFaults), estimate, filterBytes,
                                        domainFor(request.storageDomain(), estimateFaults));
    }

    ListKeysResult listKeys(const PeerKey& client, const ListKeysRequest& request)
    {
        check(listFaults);
        ++pages;
        const QByteArray after = repeatFirstPage ? QByteArray() : request.key().key();
        Set<Key> keys;
        for (const QByteArray& key : _store.reader().nextKeys(after, pageSize).result())
            keys.insert(Key(key));
        if (!keys.isEmpty())
            addShortKeys(keys, listFaults);
        return ListKeysResult(hashFor(client, listFaults), KeySet(keys),
                              domainFor(request.storageDomain(), listFaults));
    }

    ListKeysResult listKeysByPrefix(const PeerKey& client, const ListKeysByPrefixRequest& request)
    {
        check(prefixFaults);
        const QSet<qint64>& prefixes = request.prefixes();
        // As the synchronization server answers: a look-up per prefix.
        std::vector<std::uint64_t> wanted;
        for (const qint64 prefix : prefixes)
            wanted.push_back(std::uint64_t(prefix));
        std::sort(wanted.begin(), wanted.end());
        Set<Key> keys;
        for (const QByteArray& key : _store.reader().keysWithPrefixes(wanted))
            keys.insert(Key(key));
        addShortKeys(keys, prefixFaults);
        return ListKeysResult(hashFor(client, prefixFaults), KeySet(keys),
                              domainFor(request.storageDomain(), prefixFaults));
    }

    QByteArray getValue(const GetValueRequest& request)
    {
        ++values;
        return _store.get(std::get<2>(request)).result();
    }

    using DeltaAnswer = std::function<DeltaIteratorResult(const PeerKey& client, const DeltaIterator& request)>;

    // DeltaIterate answers for a key list: pages of pageSize keys under one
    // iterator id per listing, then the id alone; an unknown iterator id
    // gets the empty record. Every request is passed to seen first.
    static DeltaAnswer pagesOf(const List<QByteArray>& keys, int pageSize,
                               std::function<void(const DeltaIterator&)> seen = nullptr)
    {
        struct Listings {
            QMutex mutex;
            QHash<QByteArray, int> offsets;
            int made = 0;
        };
        auto listings = std::make_shared<Listings>();
        return [keys, pageSize, seen, listings](const PeerKey&, const DeltaIterator& request) {
            if (seen)
                seen(request);
            QMutexLocker lock(&listings->mutex);
            QByteArray id = request.iteratorId();
            if (id.isEmpty()) {
                id = QByteArray("listing-") + QByteArray::number(++listings->made);
                listings->offsets.insert(id, 0);
            } else if (!listings->offsets.contains(id)) {
                return DeltaIteratorResult();
            }
            const int offset = listings->offsets.value(id);
            Set<QByteArray> page;
            for (int i = offset; i < keys.size() && i < offset + pageSize; ++i)
                page.insert(keys.at(i));
            listings->offsets[id] = offset + page.size();
            return DeltaIteratorResult(id, page);
        };
    }

    // Serves the four procedures, and DeltaIterate, on the map (on its pool).
    void expose(RPC::Protocol::Map& map)
    {
        map.addAsync<SynchronizationService::EstimateDifference>(
            [this](const PeerKey& client, const EstimateDifferenceRequest& r) { return estimateDifference(client, r); });
        map.addAsync<SynchronizationService::ListKeys>(
            [this](const PeerKey& client, const ListKeysRequest& r) { return listKeys(client, r); });
        map.addAsync<SynchronizationService::ListKeysByPrefix>(
            [this](const PeerKey& client, const ListKeysByPrefixRequest& r) { return listKeysByPrefix(client, r); });
        map.addAsync<SynchronizationService2::GetValue>(
            [this](const PeerKey&, const GetValueRequest& r) { return getValue(r); });
        map.addAsync<SynchronizationService::DeltaIterate>(
            [this](const PeerKey& client, const DeltaIterator& r) { return answerDelta(client, r); });
    }

    // Answers one encoded call of the four procedures as the wire would
    // carry it; false for another procedure.
    bool answer(const PeerKey& client, const QByteArray& procedureId, const QByteArray& payload,
                QByteArray* response)
    {
        using RPC::Payload;
        if (procedureId == SynchronizationService::EstimateDifference::identifierBytes())
            *response = Payload<EstimateDifferenceResult>::encode(
                estimateDifference(client, Payload<EstimateDifferenceRequest>::decode(payload)));
        else if (procedureId == SynchronizationService::ListKeys::identifierBytes())
            *response = Payload<ListKeysResult>::encode(listKeys(client, Payload<ListKeysRequest>::decode(payload)));
        else if (procedureId == SynchronizationService::ListKeysByPrefix::identifierBytes())
            *response = Payload<ListKeysResult>::encode(
                listKeysByPrefix(client, Payload<ListKeysByPrefixRequest>::decode(payload)));
        else if (procedureId == SynchronizationService2::GetValue::identifierBytes())
            *response = getValue(Payload<GetValueRequest>::decode(payload));
        else if (procedureId == SynchronizationService::DeltaIterate::identifierBytes() && deltaIterate)
            *response = Payload<DeltaIteratorResult>::encode(
                answerDelta(client, Payload<DeltaIterator>::decode(payload)));
        else
            return false;
        return true;
    }

    Faults estimateFaults;
    Faults listFaults;
    Faults prefixFaults;
    // Every ListKeys answer is the first page, whatever it asks after.
    bool repeatFirstPage = false;
    // Sent instead of the estimate and the filter worked out.
    std::optional<qint64> estimateOverride;
    std::optional<QByteArray> filterOverride;
    // GetValue calls served.
    std::atomic<int> values{0};
    // ListKeys pages served.
    std::atomic<int> pages{0};
    // The DeltaIterate answers; not served without.
    DeltaAnswer deltaIterate;
    // DeltaIterate calls served.
    std::atomic<int> deltas{0};

private:
    DeltaIteratorResult answerDelta(const PeerKey& client, const DeltaIterator& request)
    {
        if (!deltaIterate)
            throw RuntimeException(QStringLiteral("Couldn't find procedure"), {}, HERE);
        ++deltas;
        return deltaIterate(client, request);
    }
    static void check(const Faults& faults)
    {
        if (!faults.error.isEmpty())
            throw RuntimeException(faults.error, {}, HERE);
    }
    QByteArray hashFor(const PeerKey& client, const Faults& faults) const
    {
        return NetworkUuidHash::hash(_self, client, faults.wrongHash ? QByteArray(16, 'x') : _uuid);
    }
    static QString domainFor(const QString& asked, const Faults& faults)
    {
        return faults.wrongDomain ? QStringLiteral("content") : asked;
    }
    static void addShortKeys(Set<Key>& keys, const Faults& faults)
    {
        if (!faults.shortKeys)
            return;
        keys.insert(Key(QByteArray(31, '\xfe')));
        keys.insert(Key(QByteArray(33, '\xff')));
    }

    PeerKey _self;
    QByteArray _uuid;
    ContentAddressed::Store _store;
};

} // namespace DownloadTesting
