#pragma once

#include "Wemba/Model/Record.h"

// Asks a peer how far its keys of one project store differ from the asking
// device's: the project's network uuid hash from the asking device to the
// peer, the serialized strata estimator of the asking device's key prefixes,
// and the storage domain ("metadata").
#define ESTIMATE_DIFFERENCE_REQUEST_FIELDS(F) \
    F(uuidHash, QByteArray)                   \
    F(differenceEstimator, QByteArray)        \
    F(storageDomain, QString)

class EstimateDifferenceRequest : public Record<EstimateDifferenceRequest> {
    WEMBA_RECORD(EstimateDifferenceRequest, ESTIMATE_DIFFERENCE_REQUEST_FIELDS)

public:
    EstimateDifferenceRequest(const QByteArray& uuidHashValue, const QByteArray& differenceEstimatorValue,
                              const QString& storageDomainValue)
    {
        uuidHash(uuidHashValue);
        differenceEstimator(differenceEstimatorValue);
        storageDomain(storageDomainValue);
    }
};

Q_DECLARE_METATYPE(EstimateDifferenceRequest)
