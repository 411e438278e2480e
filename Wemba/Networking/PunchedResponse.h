#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Networking/PunchingSuccess.h"

// The target's answer: Yes when it started at least one attempt.
#define PUNCHED_RESPONSE_FIELDS(F) F(success, PunchingSuccess)

class PunchedResponse : public Record<PunchedResponse> {
    WEMBA_RECORD(PunchedResponse, PUNCHED_RESPONSE_FIELDS)

public:
    explicit PunchedResponse(const PunchingSuccess& successValue) { success(successValue); }
};

Q_DECLARE_METATYPE(PunchedResponse)
