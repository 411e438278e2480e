#pragma once

#include "Wemba/HTTP/Dispatcher.h"
#include "Wemba/HTTP/Router.h"

#include <QString>

#include <memory>
#include <utility>
#include <vector>

class Pylvan;

namespace CommandServer {

// The command API's dispatcher: one router per first path segment, the root
// router under the empty segment. It keeps the mounted routers in mount
// order, so their route tables can be read, and counts the requests that
// reached it, that is, that passed whatever stands in front of it.
class Mounts : public HTTP::Dispatcher {
public:
    Mounts() = default;
    // The routers of the application, in this order: "" (SelfRouter),
    // "about", "projects", "config", "network", "identity", "eventlog",
    // "statistics", "performance", "storagepolicy", "realm".
    explicit Mounts(Pylvan& pylvan);

    // The command API's whole handler: the application's routers behind
    // basic authentication for "CommandServer/username" (default "admin")
    // and "CommandServer/password" in realm "CommandServer/realm" (default
    // "pylvan"), the credentials taken from "X-Authorization", else from
    // "Authorization". Points mounts at the dispatcher inside. Throws
    // ConfigurationException "Command server's password is not configured."
    // for an empty password.
    static std::unique_ptr<HTTP::Handler> createHandler(Pylvan& pylvan, Mounts*& mounts);
    // The metrics server's whole handler: the PrometheusRouter alone behind
    // basic authentication for "PrometheusServer/username" (default
    // "prometheus") and "PrometheusServer/password" in realm
    // "PrometheusServer/realm" (default "pylvan"), the credentials taken from
    // "Authorization" only. Throws ConfigurationException "Prometheus server
    // password is not configured." for an empty password.
    static std::unique_ptr<HTTP::Handler> createPrometheusHandler(Pylvan& pylvan);

    // False, and the router destroyed, when the segment has one already.
    bool mount(const QString& segment, std::unique_ptr<HTTP::Router> router);
    // The mounted routers, in mount order.
    const std::vector<std::pair<QString, const HTTP::Router*>>& routers() const { return _routers; }
    // Requests handed to this dispatcher so far.
    quint64 admitted() const { return _admitted; }

    qunique_ptr<HTTP::Response> handle(const HTTP::Request& request) override;

private:
    std::vector<std::pair<QString, const HTTP::Router*>> _routers;
    quint64 _admitted = 0;
};

} // namespace CommandServer
