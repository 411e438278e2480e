#pragma once

#include "Wemba/Model/Record.h"

// The answer to a statistics request: the responder's readable listing of
// all its statistics, or empty when the request was refused.
#define STAT_RESPONSE_FIELDS(F) F(stats, QString)

class StatResponse : public Record<StatResponse> {
    WEMBA_RECORD(StatResponse, STAT_RESPONSE_FIELDS)

public:
    explicit StatResponse(const QString& statsValue) { stats(statsValue); }
};

Q_DECLARE_METATYPE(StatResponse)
