#pragma once

#include <QByteArray>
#include "Wemba/Model/Record.h"

// Asks for the keys of the held devices that a peer filter matches; the filter in its serialized form (PeerFilter::serialize).
#define FILTER_REQUEST_FIELDS(F) F(encodedPeerFilter, QByteArray)

class FilterRequest : public Record<FilterRequest> {
    WEMBA_RECORD(FilterRequest, FILTER_REQUEST_FIELDS)

public:
    explicit FilterRequest(const QByteArray& value) { encodedPeerFilter(value); }
};

Q_DECLARE_METATYPE(FilterRequest)
