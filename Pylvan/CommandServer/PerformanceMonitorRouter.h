#pragma once

#include "Wemba/HTTP/JSONRouter.h"

namespace Performance {
class Monitor;
}

namespace CommandServer {

// The performance reports of the application's monitor, under "performance":
//   GET ""             the identifiers of the reports, in order
//   GET "/:identifier" {identifier: report}, or {} when there is no such report
class PerformanceMonitorRouter : public HTTP::JSON::Router {
public:
    explicit PerformanceMonitorRouter(Performance::Monitor& monitor);

private:
    qunique_ptr<HTTP::Response> getIdentifierList(const Request& request);
    qunique_ptr<HTTP::Response> getStats(const Request& request);

    Performance::Monitor& _monitor;
};

} // namespace CommandServer
