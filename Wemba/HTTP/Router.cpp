/*
 * Finds a request's function in two steps: handle walks the patterns in map order and stops at the
 * first that matches the path, then that pattern's MethodMatcher chooses by method. The first
 * match is final: when it lacks the method, the 405 is thrown even if a later pattern would match
 * too. addRoute fills the table that both steps read.
 */
#include "Wemba/HTTP/Router.h"

#include "Wemba/HTTP/HeadResponse.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QSet>

namespace HTTP {

Router::Request::Request(const HTTP::Request& request, QMap<QString, QString> params)
    : HTTP::Request(request), _params(std::move(params))
{
}

Router::PathMatcher::PathMatcher(const Path& pattern)
{
    _segments.reserve(static_cast<size_t>(pattern.elements()));
    // "/users/:id" becomes (false, "users"), (true, "id"). As false sorts before true, "/users/me"
    // is tried before it.
    for (const QString& segment : pattern.segments()) {
        if (segment.startsWith(QLatin1Char(':')))
            _segments.emplace_back(true, segment.mid(1));
        else
            _segments.emplace_back(false, segment);
    }
}

std::pair<bool, QMap<QString, QString>> Router::PathMatcher::matches(const Path& path) const
{
    const QStringList& segments = path.segments();
    // Equal counts also keep the index below in range. "/a/" has two segments, "a" and "", so the
    // pattern "/a" does not match it.
    if (static_cast<size_t>(segments.size()) != _segments.size())
        return {false, {}};
    QMap<QString, QString> params;
    for (size_t i = 0; i < _segments.size(); ++i) {
        const QString& segment = segments.at(static_cast<int>(i));
        // A parameter takes whatever stands there, even an empty segment: "/users/" matches
        // "/users/:id" with id "".
        if (_segments[i].first)
            params.insert(_segments[i].second, segment);
        else if (_segments[i].second != segment)
            return {false, {}};
    }
    return {true, params};
}

QString Router::PathMatcher::pattern() const
{
    QString text;
    for (const auto& segment : _segments)
        text += (segment.first ? QStringLiteral("/:") : QStringLiteral("/")) + segment.second;
    return text;
}

bool Router::MethodMatcher::emplace(const Method& method, const Function& function)
{
    return _functions.emplace(method, function).second;
}

Header::Pair Router::MethodMatcher::allowedMethods() const
{
    QSet<QString> names;
    for (const auto& entry : _functions)
        names.insert(entry.first.name());
    // The set absorbs the duplicate when OPTIONS or HEAD is registered itself.
    names.insert(Method::OPTIONS.name());
    if (_functions.count(Method::GET))
        names.insert(Method::HEAD.name());
    return Header::Allow(names);
}

std::vector<Method> Router::MethodMatcher::methods() const
{
    std::vector<Method> result;
    for (const auto& entry : _functions)
        result.push_back(entry.first);
    return result;
}

qunique_ptr<Response> Router::MethodMatcher::call(const Method& method, const Request& request) const
{
    return call(method, method, request);
}

qunique_ptr<Response> Router::MethodMatcher::call(const Method& method, const Method& received,
                                                  const Request& request) const
{
    // A registered function comes first, so a route's own HEAD or OPTIONS replaces the built-in
    // answer. HEAD without one calls this again as GET, at most once. The received method is
    // passed along for the error text: HEAD on a route with only POST fails in the GET call but is
    // reported as "Method HEAD not allowed".
    const auto it = _functions.find(method);
    if (it != _functions.end())
        return it->second(request);
    if (method == Method::HEAD)
        return qunique_ptr<Response>(new HeadResponse(call(Method::GET, received, request), nullptr));
    if (method == Method::OPTIONS)
        return make_qunique<Response>(Status::Ok, Headers(allowedMethods()), QByteArray(), nullptr);
    throw Status::MethodNotAllowed(QStringLiteral("Method ") + received.name() + QStringLiteral(" not allowed"),
                                   Headers(allowedMethods()));
}

void Router::addRoute(const Method& method, const QString& pattern, const Function& function)
{
    // Parameter names are part of the key: "/a/:x" and "/a/:y" are separate entries, and "/a/:x",
    // sorted first, takes every path both match. A duplicate method can only occur in an entry
    // that existed before, so the throw leaves the table unchanged.
    MethodMatcher& methods = _routes[PathMatcher(Path(pattern))];
    if (!methods.emplace(method, function))
        throw RuntimeException(QStringLiteral("route already exists"),
                               {{QStringLiteral("method"), method.name()}, {QStringLiteral("pattern"), pattern}},
                               HERE);
}

qunique_ptr<Response> Router::handle(const HTTP::Request& request)
{
    for (const auto& route : _routes) {
        auto match = route.first.matches(request.path());
        if (match.first)
            return route.second.call(request.method(), Request(request, std::move(match.second)));
    }
    throw Status::NotFound;
}

std::vector<std::pair<Method, QString>> Router::routeTable() const
{
    std::vector<std::pair<Method, QString>> table;
    for (const auto& route : _routes) {
        const QString pattern = route.first.pattern();
        for (const Method& method : route.second.methods())
            table.emplace_back(method, pattern);
    }
    return table;
}

} // namespace HTTP
