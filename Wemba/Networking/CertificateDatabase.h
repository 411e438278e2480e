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
// A certificate is stored only when it passes PeerCertificate::verify, its
// freshness lies no more than MaxFutureSeconds ahead of the clock and it is
// strictly fresher than the one held; a stale or equally fresh one is refused
// before any signature check. force (the own, freshly signed certificate)
// skips the last two checks.
//
// Certificates of keys that nobody keeps are dropped, least recently stored
// first, once more than the capacity are held, so that keys minted by the
// thousand cannot fill memory; the listeners hear of the dropped keys, so
// that the bound holds for what they keep too (the peer cache's files). Kept are the pinned keys (the built-in and the
// own certificate), the wanted keys and the keys the retention function names
// (the hub's leased and persistent peers).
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

    explicit CertificateDatabase(QObject* parent = nullptr, int capacity = DefaultCapacity);
    ~CertificateDatabase() override;

    // The clock of the future check; the system clock in UTC by default.
    void setClock(Clock clock);
    // Keys whose certificates are never dropped besides the pinned and
    // wanted ones. Runs under the database's mutex: it must not call the
    // database.
    void setRetention(Retention retention);
    // The certificate of the key is never dropped.
    void pin(const PeerKey& key);

    // True when the certificate was stored. Never throws: an invalid
    // certificate or a malformed key is logged at Verbose.
    bool addCertificate(const PeerCertificate& certificate, bool force);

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
    };

    static void registerListenerTypes();
    void connectListener(CertificateListener* listener);
    // Drops unkept certificates, least recently stored first, until at most
    // _capacity are held or only kept ones are left, and returns their keys.
    // Under the mutex.
    Set<PeerKey> dropExcess();
    bool kept(const PeerKey& key) const;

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
};
