#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Model/Record.h"

// The certificates a peer holds of the devices asked for, each signed by its own device: the receiver verifies every one before using it.
#define EXCHANGE_RESPONSE_FIELDS(F) F(peers, List<PeerCertificate>)

class ExchangeResponse : public Record<ExchangeResponse> {
    WEMBA_RECORD(ExchangeResponse, EXCHANGE_RESPONSE_FIELDS)

public:
    explicit ExchangeResponse(const List<PeerCertificate>& value) { peers(value); }
};

Q_DECLARE_METATYPE(ExchangeResponse)
