#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/CertificateListener.h"
#include "Wemba/Networking/PeerExchanger.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Networking/RPC/Sender.h"

namespace RPC {
class Hub;
}

// The asking side of the peer exchange, a listener of the certificate
// database. It pushes the certificates the database stores that this device
// relies on, its own and those of the hub's trusted peers, to the connected
// devices that serve the exchange: whatever a stranger pushed stays here.
// A router pushes on as well the certificate of a device connected to it
// that names a routed address through it, its own and no other: the router
// serves that device, and the others learn where to reach it.
// It asks a device that connects for its own certificate and every wanted
// key (and for the keys that each wanted hint matches); asks every exchange
// device as soon as keys or hints become wanted; and follows a filter answer
// up with a request for the certificates it lacks. Of an answer, only the
// certificates of the keys asked for go to the database (of a push's answer,
// the called device's own), which verifies them and keeps only what is
// fresher than what it holds, so that a push that returns to a device goes
// no further.
//
// Failed calls are dropped without a word. Lives on the hub's thread; answers
// that arrive after it is gone are dropped.
class PeerExchangerClient : public CertificateListener, public PeerExchanger {
    Q_OBJECT
public:
    // Made by CertificateDatabase::addListener.
    PeerExchangerClient(CertificateDatabase& database, RPC::Hub& hub);

    void certificateUpdated(const PeerCertificate& certificate) override;

    // One GetPeerCertificate call carrying every key.
    void requestCertificates(const PeerKey& peer, const Set<PeerKey>& keys);
    // One FilteredPeers call per filter.
    void requestFiltered(const PeerKey& peer, const Set<PeerFilter>& hints);

public slots:
    void onPeerConnected(const PeerKey& peer);
    void requestKeys(const Set<PeerKey>& keys) override;
    void requestHints(const Set<PeerFilter>& hints) override;

private:
    // Connected devices serving the exchange, without this one.
    Set<PeerKey> exchangePeers() const;
    // The device is connected and its certificate names a routed address
    // of its own through this device.
    bool routesThroughThis(const PeerKey& key, const PeerCertificate& certificate) const;
    // Stores the answer's certificates of the keys asked for, named by their
    // encodings.
    void takeCertificates(const Set<QByteArray>& asked, const ExchangeResponse& response);
    // Stores the called device's own certificate.
    void takeCertificate(const PeerKey& peer, const PeerCertificate& certificate);
    // Asks the peer for the matched keys whose certificates are not held.
    // Entries that are not keys are skipped.
    void followFiltered(const PeerKey& peer, const FilterResponse& response);

    RPC::Hub& _hub;
    RPC::Sender<PeerExchangerClient> _sender;
};
