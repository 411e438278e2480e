// Statistics: the local counters (StatisticsCollector), and the statistics
// service over RPC: StatisticsServer answers trusted requests, and
// StatisticsClient polls connected peers when the settings hold a trusted
// statistics key. The application object builds all three.
//
#pragma once

#include "Pylvan/Statistics/StatRequest.h"
#include "Pylvan/Statistics/StatResponse.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

// The statistics service: a trusted statistics service asks a device for its
// statistics with GetStatistics; the device answers only a request signed by
// a trusted statistics key for exactly that pair of devices.
class StatisticsService
    : public RPC::Service<RPC::Procedure<StatRequest, StatResponse, RPC::Catalogue::StatisticsService::GetStatisticsId>> {
public:
    using GetStatistics = RPC::Procedure<StatRequest, StatResponse, RPC::Catalogue::StatisticsService::GetStatisticsId>;

    // The signed bytes of a request: the requester's 32 key bytes followed by
    // the responder's.
    static QByteArray signedData(const PublicKey& requester, const PublicKey& responder)
    {
        return requester.encode() + responder.encode();
    }
};
