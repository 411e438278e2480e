#include "Pylvan/CommandServer/PrometheusRouter.h"

#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/TreeSizeWatcher.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Util/Enum.h"

#include <QStringList>

#include <map>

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
    // Every state has its line, also without projects in it.
    std::map<int, qint64> counts;
    for (int state = 0; state < 6; ++state)
        counts[state] = 0;
    // One pass: the trees' changes are read once, then each store's kept
    // size is taken.
    TreeSizeWatcher::instance().refresh();
    qint64 usedStorage = 0;
    for (const ProjectDescriptor& descriptor : _projects.projectDescriptors()) {
        ++counts[int(descriptor.state())];
        const std::shared_ptr<ProjectStore> store = descriptor.store();
        usedStorage += store ? store->backendStorageSize(false) : 0;
    }

    const QStringList& stateNames = Enum::names<ProjectDescriptor::State>();
    QStringList lines{QStringLiteral("# HELP projects The total number of projects."),
                      QStringLiteral("# TYPE projects gauge")};
    for (const auto& count : counts) {
        const QString name =
            count.first >= 0 && count.first < stateNames.size() ? stateNames.at(count.first) : stateNames.first();
        lines << QStringLiteral("projects{state=\"%1\"} %2").arg(name).arg(count.second);
    }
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
