#pragma once

#include "Wemba/Model/Set.h"
#include "Wemba/Model/Record.h"

// The 32-byte key encodings of the held devices that a filter matched.
#define FILTER_RESPONSE_FIELDS(F) F(encodedPeers, Set<QByteArray>)

class FilterResponse : public Record<FilterResponse> {
    WEMBA_RECORD(FilterResponse, FILTER_RESPONSE_FIELDS)

public:
    explicit FilterResponse(const Set<QByteArray>& value) { encodedPeers(value); }
};

Q_DECLARE_METATYPE(FilterResponse)
