/*
 * Builds the complete handlers of the command API and of the metrics server from the application's
 * parts and its settings. Each is basic authentication wrapped around what answers: a Mounts
 * dispatcher with a router per first path segment, or a single PrometheusRouter. User, password
 * and realm are read once, while the handler is built, so a later change of the settings needs a
 * new handler. A command request passes the authentication, is counted by handle() and then goes
 * to the router of its segment.
 */
#include "Pylvan/CommandServer/Mounts.h"

#include "Pylvan/CommandServer/AboutRouter.h"
#include "Pylvan/CommandServer/ConfigRouter.h"
#include "Pylvan/CommandServer/EventLogRouter.h"
#include "Pylvan/CommandServer/IdentityRouter.h"
#include "Pylvan/CommandServer/NetworkRouter.h"
#include "Pylvan/CommandServer/PerformanceMonitorRouter.h"
#include "Pylvan/CommandServer/ProjectRouter.h"
#include "Pylvan/CommandServer/PrometheusRouter.h"
#include "Pylvan/CommandServer/RealmRouter.h"
#include "Pylvan/CommandServer/SelfRouter.h"
#include "Pylvan/CommandServer/StatisticsRouter.h"
#include "Pylvan/CommandServer/StoragePolicyRouter.h"
#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/HTTP/BasicAuthentication.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/Logging/ConfigurationException.h"

#include <list>

namespace CommandServer {

Mounts::Mounts(Pylvan& pylvan)
{
    // The segments differ from one another, so the result of mount() needs no check here. A
    // further router needs a segment of its own, since one under a taken segment would be dropped
    // without a word.
    mount(QString(), std::make_unique<SelfRouter>(pylvan));
    mount(QStringLiteral("about"), std::make_unique<AboutRouter>());
    mount(QStringLiteral("projects"), std::make_unique<ProjectRouter>(pylvan));
    mount(QStringLiteral("config"), std::make_unique<ConfigRouter>(pylvan));
    mount(QStringLiteral("network"), std::make_unique<NetworkRouter>(pylvan.localHub().certificates(), pylvan.localHub(),
                                                                     pylvan.latencyTable()));
    mount(QStringLiteral("identity"), std::make_unique<IdentityRouter>(pylvan.identityDatabase()));
    mount(QStringLiteral("eventlog"), std::make_unique<EventLogRouter>(pylvan.eventLog()));
    mount(QStringLiteral("statistics"), std::make_unique<StatisticsRouter>(pylvan.statistics()));
    mount(QStringLiteral("performance"), std::make_unique<PerformanceMonitorRouter>(pylvan.performanceMonitor()));
    mount(QStringLiteral("storagepolicy"),
          std::make_unique<StoragePolicyRouter>(pylvan.projectDatabase().storagePolicy()));
    mount(QStringLiteral("realm"), std::make_unique<RealmRouter>(pylvan.realmDatabase(), pylvan.localHub().certificates()));
}

std::unique_ptr<HTTP::Handler> Mounts::createHandler(Pylvan& pylvan, Mounts*& mounts)
{
    auto dispatcher = std::make_unique<Mounts>(pylvan);
    const Settings& settings = pylvan.settings();
    const QString realm = settings.value(QStringLiteral("CommandServer/realm"), QStringLiteral("pylvan")).toString();
    const QString user = settings.value(QStringLiteral("CommandServer/username"), QStringLiteral("admin")).toString();
    const QString password = settings.value(QStringLiteral("CommandServer/password"), QVariant()).toString();
    // A missing setting reads as a null QVariant and so as an empty string, which makes it fail
    // like an empty password. The throw comes before mounts is assigned, so the caller's pointer
    // is unchanged then.
    if (password.isEmpty())
        throw ConfigurationException(QStringLiteral("Command server's password is not configured."), {}, HERE);
    // Taken before the move below, after which dispatcher is null. The pointer owns nothing and
    // must not be used once the returned handler is destroyed.
    mounts = dispatcher.get();
    auto authentication = std::make_unique<HTTP::BasicAuthentication>(
        std::make_pair(user, password), realm, std::move(dispatcher),
        std::list<HTTP::Header::BasicAuthorizationValue>{HTTP::Header::BasicXAuthorization,
                                                         HTTP::Header::BasicAuthorization});
    authentication->limitFailures(QStringLiteral("command API"));
    return authentication;
}

std::unique_ptr<HTTP::Handler> Mounts::createPrometheusHandler(Pylvan& pylvan)
{
    const Settings& settings = pylvan.settings();
    const QString user = settings.value(QStringLiteral("PrometheusServer/username"), QStringLiteral("prometheus")).toString();
    const QString password = settings.value(QStringLiteral("PrometheusServer/password"), QVariant()).toString();
    if (password.isEmpty())
        throw ConfigurationException(QStringLiteral("Prometheus server password is not configured."), {}, HERE);
    auto router = std::make_unique<PrometheusRouter>(pylvan);
    const QString realm = settings.value(QStringLiteral("PrometheusServer/realm"), QStringLiteral("pylvan")).toString();
    auto authentication = std::make_unique<HTTP::BasicAuthentication>(
        std::make_pair(user, password), realm, std::move(router),
        std::list<HTTP::Header::BasicAuthorizationValue>{HTTP::Header::BasicAuthorization});
    authentication->limitFailures(QStringLiteral("metrics server"));
    return authentication;
}

bool Mounts::mount(const QString& segment, std::unique_ptr<HTTP::Router> router)
{
    // Kept as a plain pointer because the move into insert() leaves router null.
    const HTTP::Router* mounted = router.get();
    if (!insert(segment, std::move(router)))
        return false;
    // Only a router that insert() took is recorded, so the list holds no pointer to a refused one.
    _routers.emplace_back(segment, mounted);
    return true;
}

qunique_ptr<HTTP::Response> Mounts::handle(const HTTP::Request& request)
{
    // Counted before the dispatch, so a request that ends in an error counts too.
    ++_admitted;
    return HTTP::Dispatcher::handle(request);
}

} // namespace CommandServer
