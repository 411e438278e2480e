#pragma once

#include "Wemba/Model/Record.h"

// Asks a peer to prove that it holds a project: the project's network uuid
// hash from the asking device to the peer.
#define PROVE_UUID_REQUEST_FIELDS(F) F(uuidHash, QByteArray)

class ProveUuidRequest : public Record<ProveUuidRequest> {
    WEMBA_RECORD(ProveUuidRequest, PROVE_UUID_REQUEST_FIELDS)

public:
    explicit ProveUuidRequest(const QByteArray& uuidHashValue) { uuidHash(uuidHashValue); }
};

Q_DECLARE_METATYPE(ProveUuidRequest)
