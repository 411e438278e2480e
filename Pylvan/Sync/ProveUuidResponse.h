#pragma once

#include "Wemba/Model/Record.h"

// A peer's proof: the network uuid hash of the project from the peer to the
// asking device, which the asking device checks with
// NetworkUuidHash::validHashForReceive. A peer without the project sends a
// well-formed hash that never matches.
#define PROVE_UUID_RESPONSE_FIELDS(F) F(uuidHash, QByteArray)

class ProveUuidResponse : public Record<ProveUuidResponse> {
    WEMBA_RECORD(ProveUuidResponse, PROVE_UUID_RESPONSE_FIELDS)

public:
    explicit ProveUuidResponse(const QByteArray& uuidHashValue) { uuidHash(uuidHashValue); }
};

Q_DECLARE_METATYPE(ProveUuidResponse)
