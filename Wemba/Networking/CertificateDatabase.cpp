/*
 * Keeps certificates in _certificates and mirrors them in _storeOrder, oldest store first, so that
 * the count and the charged bytes can be bounded. Under the mutex, each held entry has exactly one
 * place in _storeOrder, _storedBytes is the sum of the entries' costs, and a held key has no slot
 * in _droppedSlots. addCertificate is the one way in, and dropExcess, which it calls last, is the
 * one way out. Queries copy their answers out under the mutex, while signals are emitted after it
 * is released.
 */
#include "Wemba/Networking/CertificateDatabase.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QMetaType>

#include <algorithm>
#include <cstring>

// A capacity below 1 counts as 1 for the remembered limit, since remember takes a remainder by
// that limit. The default capacity of 10000 remembers 40000 dropped keys.
CertificateDatabase::CertificateDatabase(QObject* parent, int capacity, qint64 byteCapacity)
    : QObject(parent)
    , _capacity(capacity)
    , _byteCapacity(byteCapacity)
    , _rememberedLimit(std::size_t(std::max(capacity, 1)) * RememberedPerCapacity)
{
    // A queued connection copies its arguments by meta type, so the types must be registered
    // before the first queued emit. Once per process is enough, however many databases are made.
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
    // The signal carries two arguments and the slot takes one; Qt leaves out the previous
    // certificate.
    connect(this, &CertificateDatabase::certificateUpdated, listener, &CertificateListener::certificateUpdated,
            Qt::QueuedConnection);
    connect(this, &CertificateDatabase::requestKeys, listener, &CertificateListener::requestKeys,
            Qt::QueuedConnection);
    connect(this, &CertificateDatabase::requestHints, listener, &CertificateListener::requestHints,
            Qt::QueuedConnection);
    connect(this, &CertificateDatabase::certificatesDropped, listener, &CertificateListener::certificatesDropped,
            Qt::QueuedConnection);
}

// The pointers are borrowed: _listeners keeps ownership.
std::vector<const CertificateListener*> CertificateDatabase::listeners() const
{
    std::vector<const CertificateListener*> result;
    for (const auto& listener : _listeners)
        result.push_back(listener.get());
    return result;
}

void CertificateDatabase::setClock(Clock clock) { _clock = std::move(clock); }

// Nothing is dropped here; the new function first counts when a later store makes dropExcess walk.
void CertificateDatabase::setRetention(Retention retention)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _retention = std::move(retention);
}

// The key needs no certificate yet, and no operation takes a key out of _pinned again.
void CertificateDatabase::pin(const PeerKey& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _pinned.insert(key);
}

QDateTime CertificateDatabase::now() const
{
    return _clock ? _clock().toUTC() : QDateTime::currentDateTimeUtc();
}

// Rounds up to whole blocks, with at least one: 0 and 1600 bytes cost 4096, and 4097 bytes cost
// 8192.
qint64 CertificateDatabase::storageCost(int documentBytes)
{
    const qint64 blocks = (qint64(documentBytes) + StorageBlockBytes - 1) / StorageBlockBytes;
    return std::max<qint64>(blocks, 1) * StorageBlockBytes;
}

// A fixed array can be compared, as the key of _droppedSlots requires. The array starts zeroed and
// the copy is limited to the shorter of both lengths, so neither buffer is overrun.
CertificateDatabase::KeyBytes CertificateDatabase::keyBytes(const PeerKey& key)
{
    KeyBytes bytes{};
    const QByteArray encoded = key.encode();
    std::memcpy(bytes.data(), encoded.constData(), std::min<std::size_t>(bytes.size(), std::size_t(encoded.size())));
    return bytes;
}

// A held certificate decides alone, and the remembered freshness counts only for a key that is not
// held. Both comparisons are strict, so an equally fresh certificate is not fresher.
bool CertificateDatabase::fresherThanKnown(const PeerKey& key, const QDateTime& freshness) const
{
    const auto held = _certificates.constFind(key);
    if (held != _certificates.constEnd())
        return held->cached.freshness < freshness;
    const auto dropped = _droppedSlots.find(keyBytes(key));
    return dropped == _droppedSlots.end() || _dropped[dropped->second].freshness < freshness;
}

bool CertificateDatabase::fresherThanKnown(const PeerCertificate& certificate) const
{
    const std::optional<PeerKey> key = PeerKey::from(certificate.encodedPeerKey(), std::nothrow);
    if (!key)
        return false;
    const QDateTime freshness = certificate.freshness();
    std::lock_guard<std::mutex> lock(_mutex);
    return fresherThanKnown(*key, freshness);
}

// With a limit of 4, the first four drops fill slots 0 to 3, after which _nextDropped is 0 and the
// fifth drop overwrites slot 0. The caller holds the mutex.
void CertificateDatabase::remember(const PeerKey& key, const QDateTime& freshness)
{
    const KeyBytes bytes = keyBytes(key);
    std::size_t slot = _nextDropped;
    if (_dropped.size() < _rememberedLimit) {
        _dropped.push_back(Remembered{bytes, freshness});
        slot = _dropped.size() - 1;
    } else {
        // The oldest entry goes, unless a later drop of its key left it stale.
        const auto oldest = _droppedSlots.find(_dropped[slot].key);
        // If a key was dropped into slot 0 and later into slot 2, its map entry names slot 2.
        // Reusing slot 0 must leave that entry alone, or the key's latest freshness would be
        // forgotten.
        if (oldest != _droppedSlots.end() && oldest->second == slot)
            _droppedSlots.erase(oldest);
        _dropped[slot] = Remembered{bytes, freshness};
    }
    _nextDropped = (slot + 1) % _rememberedLimit;
    _droppedSlots[bytes] = slot;
}

bool CertificateDatabase::addCertificate(const PeerCertificate& certificate, bool force)
{
    const QDateTime current = now();
    const QDateTime freshness = certificate.freshness();
    const qint64 seconds = current.secsTo(freshness);
    // A certificate 301 seconds ahead is refused and one 300 seconds ahead passes.
    if (!force && seconds > MaxFutureSeconds && freshness > current) {
        _log->log(Severity::Warning, QStringLiteral("Ignoring peer info from the future (%1 seconds)").arg(seconds),
                  __PRETTY_FUNCTION__, __LINE__, {});
        return false;
    }

    // Declared outside the try block because the signals that carry them are emitted after the
    // lock inside it has ended.
    PeerCertificate previous;
    Set<PeerKey> dropped;
    try {
        const PeerKey key = PeerKey(PublicKey::from(certificate.encodedPeerKey()));
        const int bytes = ModelToBix::convert(certificate, true).size();
        if (!force && bytes > MaxCertificateBytes)
            throw RuntimeException(QStringLiteral("Certificate for %1 is too large (%2 bytes, at most %3)")
                                       .arg(key.toTag())
                                       .arg(bytes)
                                       .arg(MaxCertificateBytes),
                                   {}, HERE);
        // Held from the freshness check to the store, so that no other thread can store a fresher
        // certificate in between and have it overwritten by this one.
        std::lock_guard<std::mutex> lock(_mutex);
        // A stale or equally fresh certificate costs no signature check.
        if (!force && !fresherThanKnown(key, freshness))
            return false;
        if (!certificate.verify())
            throw RuntimeException(QStringLiteral("Certificate for %1 is invalid").arg(key.toTag()), {}, HERE);
        // Built before any member changes, so that an exception up to here leaves the database as
        // it was.
        CachedPeerCertificate cached(certificate);
        const quint64 stored = _nextStore++;
        const qint64 cost = storageCost(bytes);
        const auto existing = _certificates.find(key);
        if (existing != _certificates.end()) {
            previous = existing->cached.certificate;
            // The old place and cost must go before the new ones are added below, or the key would
            // stand twice in the order and be charged twice.
            _storeOrder.erase(existing->stored);
            _storedBytes -= existing->cost;
            // The assignment replaces the service cache as well, so implements does not go on
            // giving answers drawn from the old certificate.
            existing->cached = cached;
            existing->stored = stored;
            existing->cost = cost;
        } else {
            _certificates.insert(key, Entry{cached, stored, cost});
            // From here on the held freshness is the one compared; the ring entry stays behind as
            // a stale one.
            _droppedSlots.erase(keyBytes(key));
        }
        _storedBytes += cost;
        _storeOrder.emplace(stored, key);
        // The wish no longer keeps this key, but as the newest in the order it still survives the
        // walk below.
        _wantedKeys.remove(key);
        if (force)
            _pinned.insert(key);
        // Must follow the insertion into _storeOrder, because dropExcess takes the last element
        // for the certificate just stored.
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

// The retention function is asked last, only for keys that are neither pinned nor wanted.
bool CertificateDatabase::kept(const PeerKey& key) const
{
    return _pinned.contains(key) || _wantedKeys.contains(key) || (_retention && _retention(key));
}

// Either bound alone is enough. With the defaults, certificates of one block each fill the byte
// capacity at 6144, well before the count reaches 10000.
bool CertificateDatabase::overfull() const
{
    return _certificates.size() > _capacity || _storedBytes > _byteCapacity;
}

Set<PeerKey> CertificateDatabase::dropExcess()
{
    Set<PeerKey> dropped;
    if (!overfull())
        return dropped;
    // The newest certificate, just stored, is never the one dropped; kept
    // ones passed are moved behind it.
    const auto newest = std::prev(_storeOrder.end());
    // With capacity 2 and the order 1:A (kept), 2:B, 3:C, A moves to 4 and B is dropped, which
    // leaves 3:C, 4:A. Since passed keys land behind newest, the walk ends even when all are kept.
    for (auto it = _storeOrder.begin(); it != newest && overfull();) {
        // A copy, because the erase below destroys the map node that holds the key.
        const PeerKey key = it->second;
        const auto entry = _certificates.find(key);
        it = _storeOrder.erase(it);
        if (kept(key)) {
            entry->stored = _nextStore++;
            _storeOrder.emplace(entry->stored, key);
            continue;
        }
        _storedBytes -= entry->cost;
        // Reads the freshness from the entry, so it must run before the entry is erased.
        remember(key, entry->cached.freshness);
        _certificates.erase(entry);
        dropped.insert(key);
    }
    return dropped;
}

int CertificateDatabase::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _certificates.size();
}

qint64 CertificateDatabase::storedBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _storedBytes;
}

QSet<PeerCertificate> CertificateDatabase::getCertificatesEncoded(const Set<QByteArray>& encodedKeys) const
{
    QSet<PeerCertificate> result;
    std::lock_guard<std::mutex> lock(_mutex);
    // Looks up whichever side is smaller: with 1000 certificates held, a request for 5000 keys
    // takes the walk below instead.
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

// Returns a copy made under the mutex, which stays usable after the entry is replaced or dropped.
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

// An invalid filter matches no peer and is answered without taking the mutex.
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
        // The lock ends with this block, so that requestKeys is emitted without it.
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
    // wantedHints takes the mutex itself, so it must not be held here.
    const Set<PeerFilter> current = wantedHints();
    if (current == hints)
        return;
    // Going from {A, B} to {B, C} requests only C; a hint that is taken away is not announced.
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
