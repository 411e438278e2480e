/*
 * Builds the device's networking in two stages. The constructor wires the hub, the key sets it
 * trusts and the certificate updater together, without a transport. loadConfig then reads the
 * settings step by step and hands connectors to the hub's multiplexer, listeners to its listener
 * list and servers to the protocol map, writing some obtained ports back to the settings.
 * Rebuilding the own certificate comes last, because it describes what the earlier steps made. On
 * destruction, wait empties the thread pool before the members go.
 */
#include "Wemba/Networking/NetworkStack.h"

#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/Broadcaster.h"
#include "Wemba/Networking/Constants.h"
#include "Wemba/Networking/HolePunchedServer.h"
#include "Wemba/Networking/HolePunchingServer.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/NameServer.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PeerCache.h"
#include "Wemba/Networking/PeerExchangerClient.h"
#include "Wemba/Networking/PeerExchangerServer.h"
#include "Wemba/Networking/Relay/Connector.h"
#include "Wemba/Networking/Relay/Listener.h"
#include "Wemba/Networking/Relay/Server.h"
#include "Wemba/Networking/TCP/Connector.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Networking/UDP/Connector.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/Web/Connector.h"
#include "Wemba/Networking/Web/Listener.h"

#include <QHostAddress>
#include <QVersionNumber>

#include <chrono>

namespace {

using ListenerPointer = std::unique_ptr<Packet::Listener, DelayedDestructor<Packet::Listener>>;

// The run-time Qt from which the HTTP tunnel's connectors are on by default.
const QVersionNumber tunnelQtVersion(5, 12, 4);

// A missing key gives defaultValue. A value stored as text follows QVariant's rule: empty text,
// "0" and "false" count as false and other text as true, so "off" switches a feature on.
bool boolValue(const Settings& settings, const QString& key, bool defaultValue)
{
    return settings.value(key, defaultValue).toBool();
}

// A missing or non-numeric value gives 0. The cast keeps the low 16 bits, so a configured 70000
// comes out as 4464.
quint16 portValue(const Settings& settings, const QString& key)
{
    return static_cast<quint16>(settings.value(key, 0).toUInt());
}

// The port a listener obtained goes back to the settings, so that the next
// start asks for it again; a forced port that is configured stays as it is.
void writeBackPort(Settings& settings, const QString& portKey, const QString& forceKey, quint16 port)
{
    // Both conditions are needed: with ForcePort true and ListenerPort 4000 the settings stay
    // untouched, while ForcePort true without a ListenerPort still stores the obtained port, which
    // the next start then finds configured.
    if (boolValue(settings, forceKey, false) && settings.contains(portKey))
        return;
    settings.setValue(portKey, port);
}

// Reads two keys in milliseconds, each 0 when missing. For the name "Latency" they are
// "Loopback/MinLatency" and "Loopback/MaxLatency".
Loopback::Interval loopbackInterval(const Settings& settings, const QString& name)
{
    const auto bound = [&](const char* which) {
        return std::chrono::milliseconds(
            settings.value(QStringLiteral("Loopback/%1%2").arg(QLatin1String(which), name), 0).toUInt());
    };
    return Loopback::Interval(bound("Min"), bound("Max"));
}

} // namespace

// Members are initialised in the order the class declares them, so the protocol map, the key sets
// and the network access manager exist before the hub, and the hub before the updater that takes
// it.
NetworkStack::NetworkStack(PrivateKey privateKey, QObject* parent)
    : QObject(parent)
    , _threadPool(this)
    , _protocols(_threadPool)
    , _networkAccessManager(this, networkAccessTimeout)
    , hub(std::move(privateKey), _protocols, this)
    , _certificateUpdater(hub, _protocols, hub.certificates(), this)
{
    // Both sets are still empty here; the hub's trust follows them as they are filled later.
    hub.trustedPeers().follow(_persistentPeerKeys, _wantedRouters);
    // The updater is declared after the hub and so destroyed first; Qt drops this connection with
    // it, and no address change can reach a dead updater.
    connect(&hub.monitor(), &NetworkMonitor::addressesChanged, &_certificateUpdater,
            &CertificateUpdater::onAddressesChanged);
}

NetworkStack::~NetworkStack()
{
    // This must happen in the destructor's body: once it ends the members are torn down, and a
    // request handler still running on the pool could use them.
    wait();
}

// Blocks the calling thread for as long as the running handlers take.
void NetworkStack::wait()
{
    // Clearing comes first, so that the wait covers only handlers already started; -1 means no
    // time limit.
    _threadPool.clear();
    _threadPool.waitForDone(-1);
}

void NetworkStack::updateOwnCertificate()
{
    _certificateUpdater.updateOwnCertificate();
}

// Matching is case-sensitive, so "{Peer_Key}" stays as it is. A hostname without placeholders, or
// an empty one, comes back unchanged.
QString NetworkStack::replaceHostnamePlaceholders(const QString& hostname) const
{
    const QString key = hub.peerKey().encodeBase64();
    QString result = hostname;
    result.replace(QStringLiteral("{peer_key}"), key, Qt::CaseSensitive);
    result.replace(QStringLiteral("{public_key}"), key, Qt::CaseSensitive);
    return result;
}

// The order matters: the name key is parsed before any transport is made, and an exception that
// leaves a step skips the later ones, the certificate rebuild included. Networking/Default
// replaces only the missing switches that name it as their default. With it false and Udp/Sockets
// true, UDP comes up alone, and with its listener, because Udp/Listener has its own default of
// true.
void NetworkStack::loadConfig(Settings& settings, const QDir& dataDirectory)
{
    // 1. The name key the name client believes.
    const PublicKey nameKey = PublicKey::fromBase64(
        settings.value(QStringLiteral("Networking/NameKey"), QString::fromLatin1(Networking::Constants::builtInNameKey))
            .toString());
    hub.addNameServerKey(nameKey);

    // 2. The default of every feature switch.
    const bool enabledByDefault = boolValue(settings, QStringLiteral("Networking/Default"), true);

    // 3. The simulated loopback network.
    if (boolValue(settings, QStringLiteral("Loopback/Sockets"), false)) {
        // The one latency interval goes to both the connector and the listener; the disconnect and
        // reconnect intervals concern only the connector.
        const Loopback::Interval latency = loopbackInterval(settings, QStringLiteral("Latency"));
        const Loopback::Interval disconnect = loopbackInterval(settings, QStringLiteral("Disconnect"));
        const Loopback::Interval reconnect = loopbackInterval(settings, QStringLiteral("Reconnect"));
        hub.connectMultiplexer().addConnector(
            QStringLiteral("loopback"), std::make_unique<Loopback::Connector>(hub, latency, disconnect, reconnect));
        LOG_VERBOSE("Loopback sockets enabled");
        if (boolValue(settings, QStringLiteral("Loopback/Listener"), true)) {
            LOG_VERBOSE("Loopback listener enabled");
            hub.listeners().emplace_back(new Loopback::Listener(latency, hub, &hub));
        }
    }

    // 4. uTP over UDP, with hole punching.
    if (!boolValue(settings, QStringLiteral("Udp/Sockets"), enabledByDefault)) {
        LOG_VERBOSE("UDP Sockets disabled");
    } else {
        const quint16 listenerPort = portValue(settings, QStringLiteral("Udp/ListenerPort"));
        LOG_VERBOSE("UDP Sockets enabled");
        const bool forcePort = boolValue(settings, QStringLiteral("Udp/ForcePort"), false);
        try {
            // Udp/Listener is only a flag passed on: the UDP::Listener is made even when it is
            // false, because the connector is built on it.
            const bool listening = boolValue(settings, QStringLiteral("Udp/Listener"), true);
            const QString punching = settings.value(QStringLiteral("Udp/Punching"), QStringLiteral("Client")).toString();
            auto* created = new UDP::Listener(QHostAddress::Any, listenerPort, forcePort, listening, hub.nameClient(),
                                              hub, &hub);
            hub.listeners().emplace_back(created);
            UDP::Listener& listener = *created;
            // The last argument is true only for "Client", the default, which also gets the
            // HolePunchedServer below. "Server" gets the HolePunchingServer instead, and another
            // value gets neither.
            auto connector = std::make_unique<UDP::Connector>(listener, hub, hub.nameClient(),
                                                              punching == QLatin1String("Client"));
            if (punching == QLatin1String("Server")) {
                addServer<HolePunchingServer>(hub, hub.certificates());
                LOG_WARNING("Acting as a punching server");
            } else if (punching == QLatin1String("Client")) {
                // This has to precede the std::move below, which leaves the local pointer null.
                // The reference stays good afterwards, since the move hands over ownership and the
                // connector itself stays where it is.
                addServer<HolePunchedServer>(hub, *connector);
            }
            hub.connectMultiplexer().addConnector(QStringLiteral("udp"), std::move(connector));
            writeBackPort(settings, QStringLiteral("Udp/ListenerPort"), QStringLiteral("Udp/ForcePort"),
                          listener.port());
            if (listener.isListening())
                LOG_VERBOSE("UDP Listener enabled on port {listener.port()}", listener.port());
            else
                LOG_VERBOSE("UDP Listener disabled");
        } catch (const ConfigurationException&) {
            // If the UDP::Listener constructor throws, no connector is made either, so the device
            // cannot dial "udp". Without ForcePort that is accepted and the remaining steps go on.
            LOG_ERROR("UDP Listener could not bind to port {listenerPort}", listenerPort);
            if (forcePort)
                throw;
        }
    }

    // 5. TCP.
    if (!boolValue(settings, QStringLiteral("Tcp/Sockets"), enabledByDefault)) {
        LOG_VERBOSE("TCP Sockets disabled");
    } else {
        LOG_VERBOSE("TCP Sockets enabled");
        // Registered before the listener is tried and independent of it: with the listener
        // disabled or its port taken, the device can still dial "tcp".
        hub.connectMultiplexer().addConnector(QStringLiteral("tcp"),
                                              std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient()));
        if (!boolValue(settings, QStringLiteral("Tcp/Listener"), true)) {
            LOG_VERBOSE("TCP Listener disabled");
        } else {
            const quint16 listenerPort = portValue(settings, QStringLiteral("Tcp/ListenerPort"));
            const bool forcePort = boolValue(settings, QStringLiteral("Tcp/ForcePort"), false);
            try {
                const QString hostname = replaceHostnamePlaceholders(
                    settings.value(QStringLiteral("Tcp/ListenerHostname"), QString()).toString());
                // The false selects plain TCP; the TLS step passes true to the same class.
                auto* created = new TCP::Listener(QHostAddress::Any, hostname, false, listenerPort, forcePort,
                                                  hub.nameClient(), hub, &hub);
                hub.listeners().emplace_back(created);
                TCP::Listener& listener = *created;
                writeBackPort(settings, QStringLiteral("Tcp/ListenerPort"), QStringLiteral("Tcp/ForcePort"),
                              listener.port());
                LOG_VERBOSE("TCP Listener enabled on port {listener.port()}", listener.port());
            } catch (const ConfigurationException&) {
                // Without ForcePort the device goes on without a TCP listener, and the configured
                // port stays in the settings because the write-back was not reached.
                LOG_ERROR("TCP Listener could not bind to port {listenerPort}", listenerPort);
                if (forcePort)
                    throw;
            }
        }
    }

    // 6. TLS: the same connector type dials "tls".
    if (!boolValue(settings, QStringLiteral("TcpTLS/Sockets"), enabledByDefault)) {
        LOG_VERBOSE("TCP TLS Sockets disabled");
    } else {
        LOG_VERBOSE("TCP TLS Sockets enabled");
        hub.connectMultiplexer().addConnector(QStringLiteral("tls"),
                                              std::make_unique<TCP::Connector>(hub.privateKey(), hub.nameClient()));
        // Off by default, unlike the plain TCP listener, since it needs a configured hostname.
        if (!boolValue(settings, QStringLiteral("TcpTLS/Listener"), false)) {
            LOG_VERBOSE("TCP TLS Listener disabled");
        } else {
            const quint16 listenerPort = portValue(settings, QStringLiteral("TcpTLS/ListenerPort"));
            const bool forcePort = boolValue(settings, QStringLiteral("TcpTLS/ForcePort"), false);
            try {
                // The catch below also takes this exception, so a missing hostname is treated like
                // a failed bind: it costs only the listener unless TcpTLS/ForcePort is set.
                // Dialling "tls" is already registered.
                if (!settings.contains(QStringLiteral("TcpTLS/ListenerHostname")))
                    throw ConfigurationException(QStringLiteral("TCP TLS Listener Hostname not configured"), {}, HERE);
                const QString hostname = replaceHostnamePlaceholders(
                    settings.value(QStringLiteral("TcpTLS/ListenerHostname"), QVariant()).toString());
                LOG_INFO("TCP TLS listening on address {hostname}", hostname);
                auto* created = new TCP::Listener(QHostAddress::Any, hostname, true, listenerPort, forcePort,
                                                  hub.nameClient(), hub, &hub);
                hub.listeners().emplace_back(created);
                TCP::Listener& listener = *created;
                writeBackPort(settings, QStringLiteral("TcpTLS/ListenerPort"), QStringLiteral("TcpTLS/ForcePort"),
                              listener.port());
                LOG_VERBOSE("TCP TLS Listener enabled on port {listener.port()}", listener.port());
            } catch (const ConfigurationException&) {
                LOG_ERROR("TCP TLS Listener could not bind to port {listenerPort}", listenerPort);
                if (forcePort)
                    throw;
            }
        }
    }

    // 7. The HTTP tunnel.
    const bool tunnelQtSupported = QVersionNumber::fromString(QString::fromLatin1(qVersion())) >= tunnelQtVersion;
    if (!boolValue(settings, QStringLiteral("Http/Sockets"), enabledByDefault)) {
        LOG_VERBOSE("HTTP Sockets disabled");
    } else {
        LOG_VERBOSE("HTTP Sockets enabled");
        // The tunnel's two roles exclude each other here: a device with the HTTP listener gets no
        // "http" or "https" connector, whatever Http/Connector says.
        if (boolValue(settings, QStringLiteral("Http/Listener"), false)) {
            const QString hostname = replaceHostnamePlaceholders(
                settings.value(QStringLiteral("Http/ListenerHostname"), QString()).toString());
            const quint16 publicPort = portValue(settings, QStringLiteral("Http/ListenerPort"));
            // The port bound locally is separate from the public one passed along with the
            // hostname, and neither is written back to the settings.
            const quint16 bindPort = portValue(settings, QStringLiteral("Http/ListenerPrivatePort"));
            const QString path = settings.value(QStringLiteral("Http/ListenerPath"), QStringLiteral("/")).toString();
            const bool tls = boolValue(settings, QStringLiteral("Http/ListenerTLS"), false);
            try {
                auto* created =
                    new Web::Listener(QHostAddress::Any, bindPort, hostname, publicPort, path, tls, hub, &hub);
                hub.listeners().emplace_back(created);
                Web::Listener& listener = *created;
                LOG_VERBOSE("HTTP Listener enabled on {listener.prefix()}", listener.prefix());
            } catch (const ConfigurationException&) {
                LOG_ERROR("HTTP Listener could not bind to port {bindPort}", bindPort);
                // There is no ForcePort for HTTP: a listener that was asked for and cannot be had
                // always ends loadConfig.
                throw;
            }
        } else {
            // The Qt version affects only the default. On Qt 5.12.3 a missing Http/Connector means
            // off and on 5.12.4 it means Networking/Default, but an explicit value wins on either.
            if (boolValue(settings, QStringLiteral("Http/Connector"), enabledByDefault && tunnelQtSupported)) {
                // Both connectors share one access manager, which is declared before the hub and
                // therefore outlives them.
                hub.connectMultiplexer().addConnector(
                    QStringLiteral("http"), std::make_unique<Web::Connector>(hub.privateKey(), _networkAccessManager));
                hub.connectMultiplexer().addConnector(
                    QStringLiteral("https"), std::make_unique<Web::Connector>(hub.privateKey(), _networkAccessManager));
            } else {
                LOG_VERBOSE("HTTP Connectors disabled");
            }
            LOG_VERBOSE("HTTP Listener disabled");
        }
    }

    // 8. Routed connections and the relay role.
    if (!boolValue(settings, QStringLiteral("Routed/Sockets"), enabledByDefault)) {
        LOG_VERBOSE("Routed Sockets disabled");
    } else {
        LOG_VERBOSE("Routed Sockets enabled");
        // The comparisons below are case-sensitive, so "router" is an unknown role and ends up as
        // a Node, with both a routed connector and a routed listener.
        const QString configName = settings.value(QStringLiteral("Routed/Role"), QStringLiteral("Node")).toString();
        // A router makes no routed connections itself.
        if (configName != QLatin1String("Router"))
            hub.connectMultiplexer().addConnector(QStringLiteral("routed"), std::make_unique<Relay::Connector>(hub));
        const auto addRoutedListener = [this] {
            hub.listeners().emplace_back(new Relay::Listener(_protocols, _wantedRouters, hub, &hub));
        };
        if (configName == QLatin1String("Unreachable")) {
            // Calls out through routers, publishes no routed address.
        } else if (configName == QLatin1String("Node")) {
            LOG_VERBOSE("Peer will be reachable through routers.");
            addRoutedListener();
        } else if (configName == QLatin1String("Router")) {
            LOG_VERBOSE("Peer configured as router for others.");
            // A router gets the relay server in place of the routed connector and listener.
            addServer<Relay::Server>(hub);
        } else {
            const QString key = QStringLiteral("Routed/Role");
            const QString reachable = QStringLiteral("Node");
            LOG_ERROR("Unknown settings value {configName} in {key}.Defaulting to {reachable}.", configName, key,
                      reachable);
            addRoutedListener();
        }
    }

    // 9. The certificates of known peers on disk.
    if (boolValue(settings, QStringLiteral("Peer/Cache"), enabledByDefault)) {
        // Certificates go under the data directory: for /data the cache uses /data/peers.
        hub.certificates().addListener<PeerCache>(QDir(dataDirectory.absoluteFilePath(QStringLiteral("peers"))),
                                                  _persistentPeerKeys);
        LOG_VERBOSE("Peer cache enabled");
    } else {
        LOG_VERBOSE("Peer cache disabled");
    }

    // 10. LAN discovery and the peer exchange.
    if (boolValue(settings, QStringLiteral("Peer/BroadCaster"), enabledByDefault)) {
        LOG_VERBOSE("UDP Broadcaster enabled");
        hub.certificates().addListener<Broadcaster>(hub.peerKey());
    } else {
        LOG_VERBOSE("UDP Broadcaster disabled");
    }
    if (boolValue(settings, QStringLiteral("Peer/Exchanger"), enabledByDefault)) {
        // A missing limit gives 30, a non-numeric one 0.
        const int limit = settings.value(QStringLiteral("Peer/ExchangerPeerRateLimit"), 30).toInt();
        // One switch controls both halves: the server that answers other peers and the client that
        // listens to the certificate database.
        addServer<PeerExchangerServer>(hub.certificates(), hub.peerKey(), limit);
        hub.certificates().addListener<PeerExchangerClient>(hub);
        LOG_VERBOSE("Peer exchanger enabled");
    } else {
        LOG_VERBOSE("Peer exchanger disabled");
    }

    // 11. The name server.
    const QString namePrivateKey = settings.value(QStringLiteral("Networking/NamePrivateKey"), QString()).toString();
    // Only a device configured with a private name key becomes a name server; others just use the
    // public one from step 1.
    if (!namePrivateKey.isEmpty()) {
        // A key that cannot be parsed throws from here, after the transports are up, and so skips
        // the certificate rebuild below.
        const PrivateKey namePrivate = PrivateKey::fromBase64(namePrivateKey);
        if (namePrivate.publicKey() != nameKey)
            LOG_ERROR("Name private key doesn't match name public key");
        LOG_NOTICE("Name server enabled");
        addServer<NameServer>(namePrivate);
    }

    // 12. The own certificate names what was just made.
    _certificateUpdater.updateOwnCertificate();
}
