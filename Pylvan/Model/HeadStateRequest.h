#pragma once

#include "Wemba/Model/Record.h"

// Asks a peer for its HeadState of the project with this network uuid hash.
#define HEAD_STATE_REQUEST_FIELDS(F) F(uuidHash, QByteArray)

class HeadStateRequest : public Record<HeadStateRequest> {
    WEMBA_RECORD(HeadStateRequest, HEAD_STATE_REQUEST_FIELDS)

public:
    explicit HeadStateRequest(const QByteArray& uuidHashValue) { uuidHash(uuidHashValue); }
};

Q_DECLARE_METATYPE(HeadStateRequest)
