/*
 * Builds a test helper from environment variables, keeps the listed devices connected and logs
 * what becomes of their sessions. fromEnvironment parses both lists, and the constructor leases
 * the keys in their union. From then on the hub drives it: a connect of a named device sends a
 * certificate request, whose reply ends in onAnswer or in the error callback, and a disconnect is
 * only logged. The two static functions about unanswered values stand apart from this and need no
 * hook object.
 */
#include "Pylvan/NetworkTestHook.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Networking/PeerExchanger.h"
#include "Wemba/Util/Promise.h"

#include <QMutex>
#include <QMutexLocker>
#include <QProcessEnvironment>

std::unique_ptr<NetworkTestHook> NetworkTestHook::fromEnvironment(NetworkStack& stack, QObject* parent)
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const Set<PeerKey> peers = parseKeys(environment.value(QStringLiteral("PYLVAN_TEST_PEERS")));
    const Set<PeerKey> routers = parseKeys(environment.value(QStringLiteral("PYLVAN_TEST_ROUTERS")));
    if (peers.isEmpty() && routers.isEmpty())
        return nullptr;
    return std::make_unique<NetworkTestHook>(stack, peers, routers, parent);
}

// Empty parts are skipped, so an unset variable gives an empty set and "K1,,K2" gives two keys; a
// repeated key counts once.
Set<PeerKey> NetworkTestHook::parseKeys(const QString& text)
{
    Set<PeerKey> keys;
    for (const QString& entry : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const std::optional<PeerKey> key = PeerKey::fromBase64(entry.trimmed(), std::nothrow);
        if (!key)
            throw ConfigurationException(QStringLiteral("Invalid test peer %1").arg(entry), {}, HERE);
        keys.insert(*key);
    }
    return keys;
}

bool NetworkTestHook::leavesValuesUnanswered()
{
    // The static is initialised on the first call, so later changes to the environment have no
    // effect; only the exact text 1 turns it on.
    static const bool unanswered = qEnvironmentVariable("PYLVAN_TEST_UNANSWERED_GETVALUE") == QLatin1String("1");
    return unanswered;
}

QFuture<QByteArray> NetworkTestHook::unansweredValue()
{
    static QMutex mutex;
    // Static and never cleared, so each call adds one promise; the mutex lets calls come from
    // several threads.
    static std::vector<Promise<QByteArray>> kept;
    const Promise<QByteArray> promise;
    QMutexLocker lock(&mutex);
    kept.push_back(promise);
    LOG_NOTICE("Test hook: a GetValue request is left unanswered.");
    return promise.future();
}

NetworkTestHook::NetworkTestHook(NetworkStack& stack, const Set<PeerKey>& peers, const Set<PeerKey>& routers,
                                 QObject* parent)
    : QObject(parent), _hub(stack.hub), _sender(stack.hub, this)
{
    stack.wantedRouters().insert(routers);
    _named = peers;
    _named.unite(routers);
    // Connected before the leases are taken, so a connection that a lease brings about is not
    // missed.
    connect(&_hub, &Packet::Hub::connected, this, &NetworkTestHook::onConnected);
    connect(&_hub, &Packet::Hub::disconnected, this, &NetworkTestHook::onDisconnected);
    for (const PeerKey& key : _named)
        _leases.push_back(_hub.lease(key));
}

NetworkTestHook::~NetworkTestHook() = default;

void NetworkTestHook::onConnected(const PeerKey& peer, const QUrl& address)
{
    if (!_named.contains(peer))
        return;
    const QString key = peer.encodeBase64();
    const QString url = address.toString();
    LOG_NOTICE("Test hook: connected to {key} at {url}", key, url);
    Set<QByteArray> wanted;
    wanted.insert(peer.encode());
    _sender.send<PeerExchanger::GetPeerCertificate>(
        peer, PeerCertificateRequest(wanted),
        [this, peer](const ExchangeResponse& response) { onAnswer(peer, response); },
        [key](const Exception& error) {
            const QString message = error.message();
            LOG_WARNING("Test hook: {key} did not answer: {message}", key, message);
        });
}

void NetworkTestHook::onAnswer(const PeerKey& peer, const ExchangeResponse& response)
{
    const QString key = peer.encodeBase64();
    // Only a certificate carrying the peer's own key counts, so an answer that holds none, or just
    // those of others, ends in the warning below.
    for (const PeerCertificate& certificate : response.peers()) {
        if (certificate.encodedPeerKey() != peer.encode())
            continue;
        const QString url = _hub.connectedAddress(peer).toString();
        LOG_NOTICE("Test hook: {key} answered over {url}", key, url);
        return;
    }
    const QString message = QStringLiteral("no certificate of its own in the answer");
    LOG_WARNING("Test hook: {key} did not answer: {message}", key, message);
}

void NetworkTestHook::onDisconnected(const PeerKey& peer)
{
    if (!_named.contains(peer))
        return;
    const QString key = peer.encodeBase64();
    LOG_NOTICE("Test hook: disconnected from {key}", key);
}
