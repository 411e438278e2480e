#pragma once

// A device's two project stores served to peers on the loopback network as a
// synchronization server would serve them: the metadata reconciliation
// procedures over the metadata store (through PeerServer) and GetValue from
// the metadata or the content store by the request's selector, with every
// content key fetched counted. Devices are HubDevices::Device nodes with a
// loopback connector and listener of the given round trip.
#include "PeerServer.h"

#include "tests/Wemba/Networking/Support/HubDevice.h"

#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/ProjectVersionKeysList.h"
#include "Pylvan/Sync/SynchronizationService2.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace ContentServing {

// A device on the loopback network; each direction takes half the round trip.
struct LoopbackNode {
    LoopbackNode(QThreadPool& pool, std::chrono::milliseconds roundTrip) : device(pool)
    {
        LocalHub& hub = *device.hub;
        const Loopback::Interval latency(roundTrip / 2, roundTrip / 2);
        hub.connectMultiplexer().addConnector(
            "loopback", std::make_unique<Loopback::Connector>(hub, latency, Loopback::Interval(), Loopback::Interval()));
        hub.listeners().emplace_back(new Loopback::Listener(latency, hub, &hub));
    }
    PeerKey peer() const { return device.peer(); }
    LocalHub& hub() { return *device.hub; }
    void meet(LoopbackNode& other)
    {
        hub().certificates().addCertificate(
            other.device.certificate({"loopback:" + other.peer().encodeBase64()},
                                     SynchronizationService2::identifiers()),
            false);
    }

    HubDevices::Device device;
};

class ProjectStoresServer {
public:
    ProjectStoresServer(const PeerKey& self, const QByteArray& uuid, ContentAddressed::Store metadata,
                        ContentAddressed::Store content)
        : _metadata(self, uuid, std::move(metadata)), _content(std::move(content))
    {
    }

    // Serves the procedures on the device's map.
    void expose(RPC::Protocol::Map& map)
    {
        map.addAsync<SynchronizationService::EstimateDifference>(
            [this](const PeerKey& client, const EstimateDifferenceRequest& r) {
                return _metadata.estimateDifference(client, r);
            });
        map.addAsync<SynchronizationService::ListKeys>(
            [this](const PeerKey& client, const ListKeysRequest& r) { return _metadata.listKeys(client, r); });
        map.addAsync<SynchronizationService::ListKeysByPrefix>(
            [this](const PeerKey& client, const ListKeysByPrefixRequest& r) {
                return _metadata.listKeysByPrefix(client, r);
            });
        map.addAsync<SynchronizationService::DeltaIterate>(
            [this](const PeerKey&, const DeltaIterator& r) { return versionKeys(r); });
        map.addAsync<SynchronizationService2::GetValue>([this](const PeerKey&, const GetValueRequest& r) {
            if (std::get<1>(r) == 0)
                return _metadata.getValue(r);
            {
                QMutexLocker lock(&_mutex);
                ++_contentFetches[std::get<2>(r)];
                if (onContentFetch)
                    onContentFetch(std::get<2>(r));
            }
            return _content.get(std::get<2>(r)).result();
        });
    }

    // Serves DeltaIterate: each version's key list from the store, in pages
    // of 1024 keys.
    void serveVersionKeys(std::shared_ptr<ProjectStore> store) { _keysStore = std::move(store); }

    // How often each content key was fetched.
    QHash<QByteArray, int> contentFetches() const
    {
        QMutexLocker lock(&_mutex);
        return _contentFetches;
    }
    DownloadTesting::PeerServer& metadata() { return _metadata; }

    // Called (under the server's mutex) with each content key fetched; set
    // before the first request.
    std::function<void(const QByteArray& key)> onContentFetch;

private:
    DeltaIteratorResult versionKeys(const DeltaIterator& request)
    {
        QMutexLocker lock(&_listingsMutex);
        if (!_keysStore)
            return DeltaIteratorResult();
        QByteArray id = request.iteratorId();
        if (id.isEmpty()) {
            id = QByteArray("keys-") + QByteArray::number(++_listingsMade);
            _listings[id] = std::make_shared<ProjectVersionKeysList>(request.versionId());
        }
        const auto listing = _listings.find(id);
        if (listing == _listings.end())
            return DeltaIteratorResult();
        const Set<QByteArray> page = listing->second->nextKeys(*_keysStore, 1024);
        if (page.isEmpty())
            _listings.erase(listing);
        return DeltaIteratorResult(id, page);
    }

    DownloadTesting::PeerServer _metadata;
    std::shared_ptr<ProjectStore> _keysStore;
    QMutex _listingsMutex;
    std::map<QByteArray, std::shared_ptr<ProjectVersionKeysList>> _listings;
    int _listingsMade = 0;
    ContentAddressed::Store _content;
    mutable QMutex _mutex;
    QHash<QByteArray, int> _contentFetches;
};

} // namespace ContentServing
