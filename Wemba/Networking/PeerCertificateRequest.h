#pragma once

#include "Wemba/Model/Set.h"
#include "Wemba/Model/Record.h"

// Asks for the certificates of the devices named by their 32-byte key encodings.
#define PEER_CERTIFICATE_REQUEST_FIELDS(F) F(encodedPeers, Set<QByteArray>)

class PeerCertificateRequest : public Record<PeerCertificateRequest> {
    WEMBA_RECORD(PeerCertificateRequest, PEER_CERTIFICATE_REQUEST_FIELDS)

public:
    explicit PeerCertificateRequest(const Set<QByteArray>& value) { encodedPeers(value); }

    // The number of keys a request's Bix (without type identifier) declares,
    // read from its first bytes without decoding any key; 0 when the bytes
    // declare none or cannot be a request.
    static quint64 declaredPeers(const QByteArray& bytes);
};

Q_DECLARE_METATYPE(PeerCertificateRequest)
