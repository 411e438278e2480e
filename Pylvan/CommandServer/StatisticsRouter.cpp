/*
 * Answers with the collector's statistics as they are at each request; the route keeps a reference
 * to the collector, which must outlive the router.
 */
#include "Pylvan/CommandServer/StatisticsRouter.h"

#include "Pylvan/Statistics/StatisticsCollector.h"

#include <QJsonObject>

namespace CommandServer {

StatisticsRouter::StatisticsRouter(StatisticsCollector& statistics)
{
    addRoute(HTTP::Method::GET, QString(), [this, &statistics](const Request&) {
        return response(HTTP::Status::Ok, {}, QJsonDocument(statistics.getJsonStatistics()));
    });
}

} // namespace CommandServer
