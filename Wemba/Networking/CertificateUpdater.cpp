/*
 * Compares the stored own certificate with the hub's present addresses and protocol filter and
 * signs a new one when they differ or it is too old. Every trigger ends in updateOwnCertificate,
 * which arms the single timer again on each path out, so checks go on by themselves once the first
 * has run.
 */
#include "Wemba/Networking/CertificateUpdater.h"

#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include <chrono>

namespace {

// The limiter counts in milliseconds, so the injected clock is converted. Without one, an empty
// function is passed on.
RateLimiter::Clock limiterClock(const CertificateUpdater::Clock& clock)
{
    if (!clock)
        return {};
    return [clock] { return clock().toMSecsSinceEpoch(); };
}

} // namespace

CertificateUpdater::CertificateUpdater(Packet::Hub& hub, const RPC::Protocol::Map& protocolMap,
                                       CertificateDatabase& certificates, QObject* parent, Clock clock)
    : QObject(parent)
    , _hub(hub)
    , _protocolMap(protocolMap)
    , _certificates(certificates)
    , _clock(clock)
    , _limiter(rebuildsPerWindow, std::chrono::milliseconds(rebuildWindowMs), limiterClock(clock))
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &CertificateUpdater::updateOwnCertificate);
    connect(&hub, &Packet::Hub::connected, this, &CertificateUpdater::onConnectDisconnect);
    connect(&hub, &Packet::Hub::disconnected, this, &CertificateUpdater::onConnectDisconnect);
}

QDateTime CertificateUpdater::now() const { return _clock ? _clock().toUTC() : QDateTime::currentDateTimeUtc(); }

// Starting a running QTimer restarts it, so each change in a burst pushes the check back, and it
// also replaces a longer wait already armed.
void CertificateUpdater::onConnectDisconnect() { _timer.start(connectionChangeDelayMs); }

void CertificateUpdater::onAddressesChanged() { updateOwnCertificate(); }

void CertificateUpdater::updateOwnCertificate()
{
    const PeerCertificate stored = _certificates.getCertificate(_hub.peerKey());
    const QSet<QUrl> addresses = _hub.addresses();
    const RPC::Protocol::Filter filter = _protocolMap.bloomFilter();
    const QDateTime current = now();

    if (stored != PeerCertificate()) {
        // A certificate without protocols compares as a default filter instead of deserializing
        // empty bytes.
        const RPC::Protocol::Filter published = stored.encodedProtocols().isEmpty()
                                                    ? RPC::Protocol::Filter()
                                                    : RPC::Protocol::Filter::deserialize(stored.encodedProtocols());
        const QDateTime freshness = stored.freshness();
        // At exactly 86400000 ms the certificate is still kept. A freshness ahead of the clock
        // gives a negative age and passes too.
        if (stored.addresses() == addresses && published == filter && freshness.isValid() &&
            freshness.msecsTo(current) <= maximumAgeMs) {
            _timer.start(maximumAgeMs);
            return;
        }
    }

    // Asked only once a rebuild is needed, so checks that find nothing to change use up none of
    // the five.
    if (!_limiter.addTick()) {
        _timer.start(refusedRetryMs);
        return;
    }
    Set<QString> encodedAddresses;
    for (const QUrl& address : addresses)
        encodedAddresses.insert(address.toString());
    PeerCertificate certificate;
    certificate.encodedPeerKey(_hub.peerKey().encode())
        .encodedAddresses(encodedAddresses)
        .encodedProtocols(filter.serialize())
        .freshness(current);
    certificate.sign(_hub.privateKey());
    _certificates.addCertificate(certificate, true);
    _timer.start(maximumAgeMs);
}
