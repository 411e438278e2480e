#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Signature.h"

// A request for a device's statistics ("StatisticsService::GetStatistics"):
// tesmarSignature is the statistics key's signature over the requester's 32
// key bytes followed by the responder's, which binds the request to that one
// pair of devices. statSpecifics is sent empty and changes nothing in the
// answer.
#define STAT_REQUEST_FIELDS(F)        \
    F(tesmarSignature, Signature)     \
    F(statSpecifics, QString)

class StatRequest : public Record<StatRequest> {
    WEMBA_RECORD(StatRequest, STAT_REQUEST_FIELDS)

public:
    StatRequest(const Signature& tesmarSignatureValue, const QString& statSpecificsValue)
    {
        tesmarSignature(tesmarSignatureValue);
        statSpecifics(statSpecificsValue);
    }
};

Q_DECLARE_METATYPE(StatRequest)
