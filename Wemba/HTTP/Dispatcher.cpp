/*
 * Routes a request down a tree of handlers, one path segment for each level.
 */
#include "Wemba/HTTP/Dispatcher.h"

namespace HTTP {

bool Dispatcher::insert(const QString& segment, std::unique_ptr<Handler>&& handler)
{
    if (_children.count(segment)) {
        // The parameter is only a reference to the caller's pointer, so without the reset the
        // refused handler would live on there.
        handler.reset();
        return false;
    }
    _children.emplace(segment, std::move(handler));
    return true;
}

qunique_ptr<Response> Dispatcher::handle(const Request& request)
{
    const Path& path = request.path();
    if (path.elements() > 0) {
        const auto it = _children.find(path[0]);
        if (it != _children.end()) {
            // For the path a/b/c the child "a" sees b/c, while the URL stays whole. The inner
            // request lives only until dispatch returns, so a child must not keep a reference to
            // it.
            const Request inner(request.method(), request.url(), Path(path.segments().mid(1)), request.headers(),
                                request.remote(), request.body());
            // dispatch rather than handle, so that the child's exceptions are rendered by the
            // child itself. A 404 from it is final: the fallback is not tried.
            return it->second->dispatch(inner);
        }
    }
    const auto fallback = _children.find(QString());
    if (fallback != _children.end())
        return fallback->second->dispatch(request);
    throw Status::NotFound;
}

} // namespace HTTP
