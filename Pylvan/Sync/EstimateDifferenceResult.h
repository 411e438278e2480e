#pragma once

#include "Wemba/Model/Record.h"

// A peer's estimate of the difference between two key sets: the project's
// network uuid hash from the peer to the asking device, the estimated number
// of differing prefixes (0: the same keys), the serialized invertible Bloom
// filter of the peer's key prefixes sized from that estimate (empty when the
// peer sends none) and the request's storage domain, echoed.
#define ESTIMATE_DIFFERENCE_RESULT_FIELDS(F) \
    F(uuidHash, QByteArray)                  \
    F(estimatedDifference, qint64)           \
    F(invertibleBloomFilter, QByteArray)     \
    F(storageDomain, QString)

class EstimateDifferenceResult : public Record<EstimateDifferenceResult> {
    WEMBA_RECORD(EstimateDifferenceResult, ESTIMATE_DIFFERENCE_RESULT_FIELDS)

public:
    EstimateDifferenceResult(const QByteArray& uuidHashValue, long long estimatedDifferenceValue,
                             const QByteArray& invertibleBloomFilterValue, const QString& storageDomainValue)
    {
        uuidHash(uuidHashValue);
        estimatedDifference(estimatedDifferenceValue);
        invertibleBloomFilter(invertibleBloomFilterValue);
        storageDomain(storageDomainValue);
    }
};

Q_DECLARE_METATYPE(EstimateDifferenceResult)
