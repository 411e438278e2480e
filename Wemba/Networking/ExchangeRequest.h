#pragma once

#include <QString>
#include "Wemba/Model/Record.h"

// A request for the certificates of a domain's devices; no procedure sends or serves it.
#define EXCHANGE_REQUEST_FIELDS(F) F(domain, QString)

class ExchangeRequest : public Record<ExchangeRequest> {
    WEMBA_RECORD(ExchangeRequest, EXCHANGE_REQUEST_FIELDS)

public:
    explicit ExchangeRequest(const QString& value) { domain(value); }
};

Q_DECLARE_METATYPE(ExchangeRequest)
