#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/CachedPeerCertificate.h"
#include "Wemba/Networking/CertificateListener.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// The device's one store of verified peer certificates: at most one per key,
// the freshest valid one it was given. It keeps two wish lists, the keys whose
// certificate is wanted and the filters that describe wanted peers, and tells
// its listeners (queued) about every certificate it stores and every new wish.
//
// A certificate is stored only when its Bix document (with type identifier,
// as the peer cache writes it) has at most MaxCertificateBytes, it passes
// PeerCertificate::verify, its freshness lies no more than MaxFutureSeconds
// ahead of the clock and it is strictly fresher than the one held, or than
// the one last dropped for its key while that is remembered. An oversized,
// stale or equally fresh one is refused before any signature check. force
// (the own, freshly signed certificate) skips all but the signature check and
// pins the key.
//
// Certificates of keys that nobody keeps are dropped, least recently stored
// first, once more than the capacity are held or the held ones are charged
// more than the byte capacity, so that keys minted by the thousand cannot
// fill memory or disk; each is charged its document's size rounded up to
// whole StorageBlockBytes, what its cache file takes on disk. The listeners
// hear of the dropped keys, so that the bound holds for what they keep too
// (the peer cache's files). Kept, and never dropped, are the pinned keys (the
// built-in and the own certificate), the wanted keys and the keys the
// retention function names (the hub's leased and persistent peers, members).
// They count towards both bounds, so that the unkept ones stay within them.
//
// The freshness of a dropped certificate is remembered, in memory only, for
// the last RememberedPerCapacity times the capacity dropped keys (the oldest
// forgotten first), so that a flood that pushed a certificate out cannot
// bring back an older one of the same key. A restart forgets them: that
// matters little, since the keys a device depends on are kept.
//
// Every operation but addListener may be called from any thread. The mutex is
// held while a certificate is verified and while the retention function runs;
// the only lock taken inside it is that of a cached certificate (and whatever
// the retention function takes). Signals are emitted without it.
class CertificateDatabase : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    using Retention = std::function<bool(const PeerKey&)>;

    // How far ahead of the clock a certificate's freshness may lie.
    static constexpr qint64 MaxFutureSeconds = 300;
    // Certificates held before unkept ones are dropped.
    static constexpr int DefaultCapacity = 10000;
    // The largest certificate document stored but the own one. A device's
    // certificate with twenty addresses and three hundred procedures takes
    // 1.6 KB.
    static constexpr int MaxCertificateBytes = 16384;
    // The unit in which certificates are charged: a cache file takes whole
    // blocks of the file system.
    static constexpr int StorageBlockBytes = 4096;
    // What the held certificates may be charged before unkept ones are
    // dropped: with the directory's own entries, the peer cache's files of
    // the unkept certificates stay within 32 MB.
    static constexpr qint64 DefaultByteCapacity = qint64(24) << 20;
    // Dropped keys whose freshness is remembered, per certificate of capacity.
    static constexpr int RememberedPerCapacity = 4;

    explicit CertificateDatabase(QObject* parent = nullptr, int capacity = DefaultCapacity,
                                 qint64 byteCapacity = DefaultByteCapacity);
    ~CertificateDatabase() override;

    // The clock of the future check; the system clock in UTC by default.
    void setClock(Clock clock);
    // Keys whose certificates are never dropped besides the pinned and
    // wanted ones. Runs under the database's mutex: it must not call the
    // database.
    void setRetention(Retention retention);
    // The certificate of the key is never dropped.
    void pin(const PeerKey& key);

    // True when the certificate was stored. Never throws: an invalid or
    // oversized certificate or a malformed key is logged at Verbose.
    bool addCertificate(const PeerCertificate& certificate, bool force);
    // Whether the certificate is strictly fresher than the held one of its
    // key and the remembered one of a dropped key (true for a key never
    // seen): the check addCertificate makes before any signature check, for
    // callers that count what costs one. False for a malformed key. Logs
    // nothing.
    bool fresherThanKnown(const PeerCertificate& certificate) const;
    // What a certificate is charged against the byte capacity.
    static qint64 storageCost(int documentBytes);

    // An empty certificate when none is stored.
    PeerCertificate getCertificate(const PeerKey& key) const;
    // The stored entry; throws RuntimeException when none is stored.
    CachedPeerCertificate getCachedCertificate(const PeerKey& key) const;
    // Keys without a certificate are skipped.
    QSet<PeerCertificate> getCertificates(const Set<PeerKey>& keys) const;
    Set<PeerKey> peers() const;
    Set<PeerKey> peersMatching(const PeerFilter& filter) const;
    Set<PeerKey> peersImplementing(const QString& service, const RPC::ProcedureIds& identifiers) const;
    bool peerImplements(const PeerKey& key, const QString& service, const RPC::ProcedureIds& identifiers) const;

    Set<PeerKey> wantedKeys() const;
    Set<PeerFilter> wantedHints() const;
    // For a key without a certificate: emits requestKeys with that key (each
    // call) and keeps it wanted until its certificate is stored.
    void addWantedKey(const PeerKey& key);
    // Replaces the wanted hints; emits requestHints with the added ones.
    void setWantedHints(const Set<PeerFilter>& hints);

    // Certificates held now.
    int size() const;
    // What the held certificates are charged now.
    qint64 storedBytes() const;
    // The held certificates of the keys named by their 32-byte encodings
    // (others are skipped). Costs memory for the answer only, however many
    // keys are named: a request naming more keys than are held is answered
    // by walking the held ones.
    QSet<PeerCertificate> getCertificatesEncoded(const Set<QByteArray>& encodedKeys) const;

    // Makes a T(*this, args...) and connects the four signals, queued, to
    // its operations of the same names. On the database's thread, before use.
    template <typename T, typename... Args>
    T& addListener(Args&&... args)
    {
        registerListenerTypes();
        T* listener = new T(*this, std::forward<Args>(args)...);
        connectListener(listener);
        _listeners.emplace_back(listener);
        return *listener;
    }
    // The listeners added, in order. On the database's thread.
    std::vector<const CertificateListener*> listeners() const;

signals:
    // The stored certificate and the one it replaced (empty for a new key).
    void certificateUpdated(const PeerCertificate& certificate, PeerCertificate previous);
    void requestKeys(const Set<PeerKey>& keys);
    void requestHints(const Set<PeerFilter>& hints);
    // Certificates dropped to stay within the capacity.
    void certificatesDropped(const Set<PeerKey>& keys);

private:
    struct Entry {
        CachedPeerCertificate cached;
        // The place in _storeOrder.
        quint64 stored;
        // What it is charged against the byte capacity.
        qint64 cost;
    };
    using KeyBytes = std::array<char, PublicKey::keyBytes>;
    // The freshness of a dropped certificate.
    struct Remembered {
        KeyBytes key;
        QDateTime freshness;
    };

    static void registerListenerTypes();
    void connectListener(CertificateListener* listener);
    // Drops unkept certificates, least recently stored first, until at most
    // _capacity are held and charged at most _byteCapacity, or only kept ones
    // are left, and returns their keys. The kept ones it passes count as
    // stored now, so that the next walk does not pass them again. The newest
    // certificate stays. Under the mutex.
    Set<PeerKey> dropExcess();
    bool overfull() const;
    bool kept(const PeerKey& key) const;
    QDateTime now() const;
    // Under the mutex.
    bool fresherThanKnown(const PeerKey& key, const QDateTime& freshness) const;
    void remember(const PeerKey& key, const QDateTime& freshness);
    static KeyBytes keyBytes(const PeerKey& key);

    mutable std::mutex _mutex;
    QHash<PeerKey, Entry> _certificates;
    std::vector<std::unique_ptr<CertificateListener, DelayedDestructor<CertificateListener>>> _listeners;
    Set<PeerKey> _wantedKeys;
    Set<PeerFilter> _wantedHints;
    // Store sequence number to key, oldest first.
    std::map<quint64, PeerKey> _storeOrder;
    quint64 _nextStore = 0;
    Set<PeerKey> _pinned;
    Retention _retention;
    Clock _clock;
    const int _capacity;
    const qint64 _byteCapacity;
    qint64 _storedBytes = 0;
    // The remembered freshness of dropped keys: a ring of the last ones
    // dropped, the oldest overwritten first, and the slot of each key's
    // latest entry (entries without one are stale).
    std::vector<Remembered> _dropped;
    std::size_t _nextDropped = 0;
    std::map<KeyBytes, std::size_t> _droppedSlots;
    const std::size_t _rememberedLimit;
};
