#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <QUrl>

// Tells the target of a punch whom to connect to: the requester's key and
// the URLs under which the rendezvous sees it.
#define PUNCHED_REQUEST_FIELDS(F)             \
    F(encodedPeer, QByteArray)                \
    F(encodedRemoteAddresses, Set<QString>)

class PunchedRequest : public Record<PunchedRequest> {
    WEMBA_RECORD(PunchedRequest, PUNCHED_REQUEST_FIELDS)

public:
    PunchedRequest(const QByteArray& encodedPeerValue, const Set<QString>& encodedRemoteAddressesValue)
    {
        encodedPeer(encodedPeerValue);
        encodedRemoteAddresses(encodedRemoteAddressesValue);
    }

    // Throws RuntimeException "Invalid size byte array for public key" unless
    // the field holds 32 bytes.
    PeerKey peer() const;
    // The key's 32 bytes; none for a null key.
    PunchedRequest& peer(const PeerKey& key);
    // Each text read in tolerant mode; texts naming one URL give one element.
    Set<QUrl> remoteAddresses() const;
    PunchedRequest& remoteAddresses(const Set<QUrl>& addresses);
};

Q_DECLARE_METATYPE(PunchedRequest)
