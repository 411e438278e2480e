#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <QUrl>

// Asks a rendezvous peer to introduce this device to the target: the
// target's key and the URLs this device's UDP listener publishes. The local
// port stays 0 and is read by nobody.
#define PUNCHING_REQUEST_FIELDS(F)            \
    F(encodedPeer, QByteArray)                \
    F(encodedLocalAddresses, Set<QString>)    \
    F(localPort, qint64)

class PunchingRequest : public Record<PunchingRequest> {
    WEMBA_RECORD(PunchingRequest, PUNCHING_REQUEST_FIELDS)

public:
    PunchingRequest(const QByteArray& encodedPeerValue, const Set<QString>& encodedLocalAddressesValue,
                    qint64 localPortValue)
    {
        encodedPeer(encodedPeerValue);
        encodedLocalAddresses(encodedLocalAddressesValue);
        localPort(localPortValue);
    }

    // Throws RuntimeException "Invalid size byte array for public key" unless
    // the field holds 32 bytes.
    PeerKey peer() const;
    // The key's 32 bytes; none for a null key.
    PunchingRequest& peer(const PeerKey& key);
    // Each text read in tolerant mode; texts naming one URL give one element.
    Set<QUrl> localAddresses() const;
    PunchingRequest& localAddresses(const Set<QUrl>& addresses);
};

Q_DECLARE_METATYPE(PunchingRequest)
