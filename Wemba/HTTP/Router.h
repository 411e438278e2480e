#pragma once

#include "Wemba/HTTP/Handler.h"
#include "Wemba/HTTP/Headers.h"

#include <QMap>
#include <QString>

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace HTTP {

// Serves a fixed table of routes: a path pattern of literal segments and
// ":name" parameters plus a method, bound to a function. Answers HEAD from
// GET routes and OPTIONS by itself; 405 for other methods of a served
// pattern, 404 for paths no pattern matches.
class Router : public Handler {
public:
    // The request plus the parameters its route matched.
    class Request : public HTTP::Request {
    public:
        Request(const HTTP::Request& request, QMap<QString, QString> params);
        // The matched segment, or "" when the route has no such parameter.
        QString param(const QString& name) const { return _params.value(name); }
        QMap<QString, QString> params() const { return _params; }

    private:
        QMap<QString, QString> _params;
    };

    using Function = std::function<qunique_ptr<Response>(const Request&)>;

    // A compiled pattern: one (is-parameter, text) pair per segment. Ordered
    // lexicographically, literals before parameters at each position, which
    // is the order routes are tried in.
    class PathMatcher {
    public:
        explicit PathMatcher(const Path& pattern);
        // Equal segment counts, equal literals (case-sensitive); a parameter
        // named twice keeps the later segment.
        std::pair<bool, QMap<QString, QString>> matches(const Path& path) const;
        // The pattern text again: "" for no segments, else each segment
        // after a "/", parameters with their ":".
        QString pattern() const;
        bool operator<(const PathMatcher& other) const { return _segments < other._segments; }

    private:
        std::vector<std::pair<bool, QString>> _segments;
    };

    class MethodMatcher {
    public:
        // False when the method is already present.
        bool emplace(const Method& method, const Function& function);
        // The registered methods plus OPTIONS, plus HEAD when GET is there.
        Header::Pair allowedMethods() const;
        // The registered methods in code order.
        std::vector<Method> methods() const;
        // The method's function; HEAD through GET without body; OPTIONS
        // answered 200 with Allow; otherwise 405 with Allow.
        qunique_ptr<Response> call(const Method& method, const Request& request) const;

    private:
        qunique_ptr<Response> call(const Method& method, const Method& received, const Request& request) const;

        std::map<Method, Function> _functions;
    };

    // Throws RuntimeException "route already exists" when the pattern has
    // the method already; the earlier route stays.
    void addRoute(const Method& method, const QString& pattern, const Function& function);

    template <typename T>
    void addRoute(const Method& method, const QString& pattern, T* object,
                  qunique_ptr<Response> (T::*member)(const Request&))
    {
        addRoute(method, pattern, [object, member](const Request& request) { return (object->*member)(request); });
    }

    qunique_ptr<Response> handle(const HTTP::Request& request) override;

    // Every registered (method, pattern) pair, in the order patterns are
    // tried; HEAD and OPTIONS only where registered themselves.
    std::vector<std::pair<Method, QString>> routeTable() const;

private:
    std::map<PathMatcher, MethodMatcher> _routes;
};

} // namespace HTTP
