#pragma once

#include "Wemba/HTTP/JSONRouter.h"

#include <QByteArray>

class ProjectDatabase;
class Pylvan;

namespace CommandServer {

// The metrics server's one route, GET "/": the projects by state and the
// storage they use, in the Prometheus text format (no Content-Type, Latin-1,
// no line feed after the last line):
//   # HELP projects The total number of projects.
//   # TYPE projects gauge
//   projects{state="Idle"} 0          one line per state, Idle to Removing
//   ...
//   (two empty lines)
//   # HELP used_storage The total storage used.
//   # TYPE used_storage gauge
//   used_storage <bytes of every project's backend stores>
// The metrics server has no dispatcher: the router sees the whole path, and
// every other path answers 404 as a problem document.
class PrometheusRouter : public HTTP::JSON::Router {
public:
    explicit PrometheusRouter(Pylvan& pylvan);
    explicit PrometheusRouter(ProjectDatabase& projects);

    // The body for the projects as they are now.
    QByteArray metrics() const;

private:
    qunique_ptr<HTTP::Response> getStatistics(const Request& request);

    ProjectDatabase& _projects;
};

} // namespace CommandServer
