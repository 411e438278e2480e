#include "Wemba/Networking/CertificateDatabase.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QMetaType>

CertificateDatabase::CertificateDatabase(QObject* parent, int capacity) : QObject(parent), _capacity(capacity)
{
    static std::once_flag registered;
    std::call_once(registered, [] { qRegisterMetaType<Set<PeerFilter>>("Set<PeerFilter>"); });
}

CertificateDatabase::~CertificateDatabase() = default;

void CertificateDatabase::registerListenerTypes()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        qRegisterMetaType<PeerCertificate>("PeerCertificate");
        qRegisterMetaType<Set<PeerKey>>("Set<PeerKey>");
    });
}

void CertificateDatabase::connectListener(CertificateListener* listener)
{
    connect(this, &CertificateDatabase::certificateUpdated, listener, &CertificateListener::certificateUpdated,
            Qt::QueuedConnection);
    connect(this, &CertificateDatabase::requestKeys, listener, &CertificateListener::requestKeys,
            Qt::QueuedConnection);
    connect(this, &CertificateDatabase::requestHints, listener, &CertificateListener::requestHints,
            Qt::QueuedConnection);
    connect(this, &CertificateDatabase::certificatesDropped, listener, &CertificateListener::certificatesDropped,
            Qt::QueuedConnection);
}

std::vector<const CertificateListener*> CertificateDatabase::listeners() const
{
    std::vector<const CertificateListener*> result;
    for (const auto& listener : _listeners)
        result.push_back(listener.get());
    return result;
}

void CertificateDatabase::setClock(Clock clock) { _clock = std::move(clock); }

void CertificateDatabase::setRetention(Retention retention)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _retention = std::move(retention);
}

void CertificateDatabase::pin(const PeerKey& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _pinned.insert(key);
}

bool CertificateDatabase::addCertificate(const PeerCertificate& certificate, bool force)
{
    const QDateTime now = _clock ? _clock().toUTC() : QDateTime::currentDateTimeUtc();
    const QDateTime freshness = certificate.freshness();
    const qint64 seconds = now.secsTo(freshness);
    if (!force && seconds > MaxFutureSeconds && freshness > now) {
        _log->log(Severity::Warning, QStringLiteral("Ignoring peer info from the future (%1 seconds)").arg(seconds),
                  __PRETTY_FUNCTION__, __LINE__, {});
        return false;
    }

    PeerCertificate previous;
    Set<PeerKey> dropped;
    try {
        std::lock_guard<std::mutex> lock(_mutex);
        const PeerKey key = PeerKey(PublicKey::from(certificate.encodedPeerKey()));
        const auto existing = _certificates.find(key);
        // A stale or equally fresh certificate costs no signature check.
        if (existing != _certificates.end() && !force && !(existing->cached.freshness < freshness))
            return false;
        if (!certificate.verify())
            throw RuntimeException(QStringLiteral("Certificate for %1 is invalid").arg(key.toTag()), {}, HERE);
        CachedPeerCertificate cached(certificate);
        const quint64 stored = _nextStore++;
        if (existing != _certificates.end()) {
            previous = existing->cached.certificate;
            _storeOrder.erase(existing->stored);
            existing->cached = cached;
            existing->stored = stored;
        } else {
            _certificates.insert(key, Entry{cached, stored});
        }
        _storeOrder.emplace(stored, key);
        _wantedKeys.remove(key);
        dropped = dropExcess();
    } catch (const RuntimeException& e) {
        _log->log(Severity::Verbose, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        return false;
    }
    emit certificateUpdated(certificate, previous);
    if (!dropped.isEmpty())
        emit certificatesDropped(dropped);
    return true;
}

bool CertificateDatabase::kept(const PeerKey& key) const
{
    return _pinned.contains(key) || _wantedKeys.contains(key) || (_retention && _retention(key));
}

Set<PeerKey> CertificateDatabase::dropExcess()
{
    Set<PeerKey> dropped;
    if (_certificates.size() <= _capacity)
        return dropped;
    // The newest certificate, just stored, is never the one dropped.
    const auto newest = std::prev(_storeOrder.end());
    for (auto it = _storeOrder.begin(); it != newest && _certificates.size() > _capacity;) {
        if (kept(it->second)) {
            ++it;
            continue;
        }
        _certificates.remove(it->second);
        dropped.insert(it->second);
        it = _storeOrder.erase(it);
    }
    return dropped;
}

int CertificateDatabase::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _certificates.size();
}

QSet<PeerCertificate> CertificateDatabase::getCertificatesEncoded(const Set<QByteArray>& encodedKeys) const
{
    QSet<PeerCertificate> result;
    std::lock_guard<std::mutex> lock(_mutex);
    if (encodedKeys.size() <= _certificates.size()) {
        for (const QByteArray& encoded : encodedKeys) {
            const auto it = _certificates.constFind(PeerKey(PublicKey::from(encoded)));
            if (it != _certificates.constEnd())
                result.insert(it->cached.certificate);
        }
        return result;
    }
    // More keys than held: no key object is made for them.
    for (const QByteArray& encoded : encodedKeys)
        if (encoded.size() != PublicKey::keyBytes)
            (void)PublicKey::from(encoded);
    for (auto it = _certificates.constBegin(); it != _certificates.constEnd(); ++it)
        if (encodedKeys.contains(it.key().encode()))
            result.insert(it->cached.certificate);
    return result;
}

PeerCertificate CertificateDatabase::getCertificate(const PeerKey& key) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _certificates.constFind(key);
    return it == _certificates.constEnd() ? PeerCertificate() : it->cached.certificate;
}

CachedPeerCertificate CertificateDatabase::getCachedCertificate(const PeerKey& key) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _certificates.constFind(key);
    if (it == _certificates.constEnd())
        throw RuntimeException(QStringLiteral("No certificate for %1").arg(key.toTag()), {}, HERE);
    return it->cached;
}

QSet<PeerCertificate> CertificateDatabase::getCertificates(const Set<PeerKey>& keys) const
{
    QSet<PeerCertificate> result;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const PeerKey& key : keys) {
        const auto it = _certificates.constFind(key);
        if (it != _certificates.constEnd())
            result.insert(it->cached.certificate);
    }
    return result;
}

Set<PeerKey> CertificateDatabase::peers() const
{
    Set<PeerKey> result;
    std::lock_guard<std::mutex> lock(_mutex);
    result.reserve(_certificates.size());
    for (auto it = _certificates.constBegin(); it != _certificates.constEnd(); ++it)
        result.insert(it.key());
    return result;
}

Set<PeerKey> CertificateDatabase::peersMatching(const PeerFilter& filter) const
{
    Set<PeerKey> result;
    if (!filter.isValid())
        return result;
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _certificates.constBegin(); it != _certificates.constEnd(); ++it) {
        if (filter.contains(it.key()))
            result.insert(it.key());
    }
    return result;
}

Set<PeerKey> CertificateDatabase::peersImplementing(const QString& service,
                                                    const RPC::ProcedureIds& identifiers) const
{
    Set<PeerKey> result;
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _certificates.constBegin(); it != _certificates.constEnd(); ++it) {
        if (it->cached.implements(service, identifiers))
            result.insert(it.key());
    }
    return result;
}

bool CertificateDatabase::peerImplements(const PeerKey& key, const QString& service,
                                         const RPC::ProcedureIds& identifiers) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _certificates.constFind(key);
    return it != _certificates.constEnd() && it->cached.implements(service, identifiers);
}

Set<PeerKey> CertificateDatabase::wantedKeys() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _wantedKeys;
}

Set<PeerFilter> CertificateDatabase::wantedHints() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _wantedHints;
}

void CertificateDatabase::addWantedKey(const PeerKey& key)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_certificates.contains(key))
            return;
    }
    emit requestKeys(Set<PeerKey>{key});
    std::lock_guard<std::mutex> lock(_mutex);
    _wantedKeys.insert(key);
}

void CertificateDatabase::setWantedHints(const Set<PeerFilter>& hints)
{
    const Set<PeerFilter> current = wantedHints();
    if (current == hints)
        return;
    Set<PeerFilter> added;
    for (const PeerFilter& hint : hints) {
        if (!current.contains(hint))
            added.insert(hint);
    }
    if (!added.isEmpty())
        emit requestHints(added);
    std::lock_guard<std::mutex> lock(_mutex);
    _wantedHints = hints;
}
