#pragma once

#include "Wemba/Model/Record.h"

#include <QDateTime>

// A permission to route, naming the router and the requester until the expiration. Defined for peers that
// send it; no procedure of this system carries it.
#define ROUTING_REQUEST_FIELDS(F) \
    F(router, QByteArray) \
    F(requester, QByteArray) \
    F(expiration, QDateTime) \
    F(signature, QByteArray)

class RoutingRequest : public Record<RoutingRequest> {
    WEMBA_RECORD(RoutingRequest, ROUTING_REQUEST_FIELDS)

public:
    RoutingRequest(const QByteArray& routerValue,
                   const QByteArray& requesterValue,
                   const QDateTime& expirationValue,
                   const QByteArray& signatureValue)
    {
        router(routerValue);
        requester(requesterValue);
        expiration(expirationValue.toUTC());
        signature(signatureValue);
    }
};

Q_DECLARE_METATYPE(RoutingRequest)
