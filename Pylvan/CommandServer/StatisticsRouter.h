#pragma once

#include "Wemba/HTTP/JSONRouter.h"

class StatisticsCollector;

namespace CommandServer {

// Every statistic of the collector, under "statistics": GET "" answers one
// member per statistic name with its value.
class StatisticsRouter : public HTTP::JSON::Router {
public:
    explicit StatisticsRouter(StatisticsCollector& statistics);
};

} // namespace CommandServer
