/*
 * Renders the number of projects per state and the storage in use as one page in the Prometheus
 * text format. Each GET has getStatistics call metrics(), which reads both figures from the
 * project database and joins the lines, so the router keeps no values itself. The database must
 * outlive it.
 */
#include "Pylvan/CommandServer/PrometheusRouter.h"

#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectTotals.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Util/Enum.h"

#include <QStringList>

#include <array>

namespace CommandServer {

PrometheusRouter::PrometheusRouter(Pylvan& pylvan) : PrometheusRouter(pylvan.projectDatabase())
{
}

PrometheusRouter::PrometheusRouter(ProjectDatabase& projects) : _projects(projects)
{
    addRoute(HTTP::Method::GET, QStringLiteral("/"), this, &PrometheusRouter::getStatistics);
}

QByteArray PrometheusRouter::metrics() const
{
    // Both from what the project database keeps: the counts as the projects
    // change, the storage until a project directory changes.
    const std::array<qint64, ProjectTotals::states> counts = _projects.projectTotals().byState;
    const qint64 usedStorage = _projects.storageUse().total;

    // Every state has its line, also without projects in it.
    const QStringList& stateNames = Enum::names<ProjectDescriptor::State>();
    QStringList lines{QStringLiteral("# HELP projects The total number of projects."),
                      QStringLiteral("# TYPE projects gauge")};
    for (int state = 0; state < ProjectTotals::states; ++state) {
        // The state number indexes both the counts and the names. A number past the last name
        // takes the first name, which keeps at() within its range.
        const QString name = state < stateNames.size() ? stateNames.at(state) : stateNames.first();
        lines << QStringLiteral("projects{state=\"%1\"} %2").arg(name).arg(counts[std::size_t(state)]);
    }
    // This element is itself a line break and join adds one on either side, so two blank lines
    // separate the metrics.
    lines << QStringLiteral("\n");
    lines << QStringLiteral("# HELP used_storage The total storage used.") << QStringLiteral("# TYPE used_storage gauge")
          << QStringLiteral("used_storage %1").arg(usedStorage);
    return lines.join(QLatin1Char('\n')).toLatin1();
}

qunique_ptr<HTTP::Response> PrometheusRouter::getStatistics(const Request&)
{
    return response(HTTP::Status::Ok, HTTP::Headers(), metrics());
}

} // namespace CommandServer
