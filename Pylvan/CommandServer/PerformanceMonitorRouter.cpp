/*
 * Serves the performance monitor's reports as JSON over two read-only routes; each request asks
 * the monitor anew, and as the router holds it by reference, the monitor must outlive the router.
 */
#include "Pylvan/CommandServer/PerformanceMonitorRouter.h"

#include "Pylvan/Performance/Monitor.h"

#include <QJsonArray>
#include <QJsonObject>

namespace CommandServer {

PerformanceMonitorRouter::PerformanceMonitorRouter(Performance::Monitor& monitor) : _monitor(monitor)
{
    addRoute(HTTP::Method::GET, QString(), this, &PerformanceMonitorRouter::getIdentifierList);
    // getStats reads this segment back by the name after the colon, so both must change together.
    addRoute(HTTP::Method::GET, QStringLiteral("/:identifier"), this, &PerformanceMonitorRouter::getStats);
}

qunique_ptr<HTTP::Response> PerformanceMonitorRouter::getIdentifierList(const Request&)
{
    return response(HTTP::Status::Ok, {}, QJsonDocument(QJsonArray::fromStringList(_monitor.identifiers())));
}

qunique_ptr<HTTP::Response> PerformanceMonitorRouter::getStats(const Request& request)
{
    return response(HTTP::Status::Ok, {},
                    QJsonDocument(_monitor.getJsonReport(request.param(QStringLiteral("identifier")))));
}

} // namespace CommandServer
