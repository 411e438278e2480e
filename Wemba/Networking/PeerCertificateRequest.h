#pragma once

#include "Wemba/Model/Set.h"
#include "Wemba/Model/Record.h"

// Asks for the certificates of the devices named by their 32-byte key encodings.
#define PEER_CERTIFICATE_REQUEST_FIELDS(F) F(encodedPeers, Set<QByteArray>)

class PeerCertificateRequest : public Record<PeerCertificateRequest> {
    WEMBA_RECORD(PeerCertificateRequest, PEER_CERTIFICATE_REQUEST_FIELDS)

public:
    explicit PeerCertificateRequest(const Set<QByteArray>& value) { encodedPeers(value); }
};

Q_DECLARE_METATYPE(PeerCertificateRequest)
