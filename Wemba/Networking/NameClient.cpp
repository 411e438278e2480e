/*
 * Asks name servers for this device's outside address and stores the answers that verify. A new
 * server connection, the timer and network changes lead to ask(); the sender brings the reply to
 * onResponse(), which checks the signature before it replaces _address and signals. No retry is
 * scheduled for a failed question; the next trigger asks again.
 */
#include "Wemba/Networking/NameClient.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Networking/SystemNetworkMonitor.h"

#include <limits>

namespace {

// The system's random source as a generator for the standard distributions.
struct EntropySource {
    using result_type = quint32;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()() { return EntropyPool::randomNumber(); }
};

} // namespace

NameClient::NameClient(RPC::Hub& hub, Set<PublicKey>& trustedKeys, QObject* parent, NetworkMonitor* monitor)
    : QObject(parent), _hub(hub), _service(hub, this), _sender(hub, this),
      _monitor(monitor ? monitor : new SystemNetworkMonitor), _trustedKeys(trustedKeys)
{
    // Parenting ties the monitor's lifetime to this client, whether it was passed in or made here.
    _monitor->setParent(this);
    connect(&_service, &EssentialServiceBase::connected, this, &NameClient::onConnected);
    connect(&_timer, &QTimer::timeout, this, &NameClient::onTimeout);
    connect(_monitor, &NetworkMonitor::changed, this, &NameClient::onTimeout);
    _timer.setSingleShot(false);
    _timer.setInterval(requeryIntervalMs);
    _timer.start();
}

NameClient::~NameClient() = default;

QUrl NameClient::currentAddress() const
{
    const QString scheme = _address.scheme();
    if (scheme == QLatin1String("tcp") || scheme == QLatin1String("tls") || scheme == QLatin1String("udp")
        || scheme == QLatin1String("http"))
        return _address;
    return QUrl();
}

void NameClient::onConnected(const PeerKey& peer)
{
    if (_address.isEmpty())
        ask(peer);
}

void NameClient::onTimeout()
{
    Set<PeerKey> servers = _hub.connectedPeers(false);
    for (auto it = servers.begin(); it != servers.end();) {
        // erase() returns the following element, so the iterator is advanced by hand only when a
        // peer is kept.
        if (_hub.peerImplements(*it, NameService::name(), NameService::identifiers()))
            ++it;
        else
            it = servers.erase(it);
    }
    // A random pick needs at least one server.
    if (servers.isEmpty())
        return;
    EntropySource random;
    ask(servers.randomElement(random));
}

void NameClient::onResponse(const NameResponse& response)
{
    // An answer that fails keeps the previous address and raises no signal.
    if (!response.isValid(_trustedKeys))
        return;
    _address = QUrl(response.body().address(), QUrl::TolerantMode);
    emit addressUpdated(_address);
}

void NameClient::ask(const PeerKey& server)
{
    _sender.send<NameService::GetAddress>(server, NameRequest(), &NameClient::onResponse);
}
