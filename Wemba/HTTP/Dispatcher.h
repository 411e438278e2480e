#pragma once

#include "Wemba/HTTP/Handler.h"

#include <QString>

#include <map>
#include <memory>

namespace HTTP {

// Picks a child handler by the first path segment (exact, case-sensitive)
// and hands it the request without that segment. The child under the empty
// segment receives, with the full path, every request whose first segment
// has no child of its own; without it such requests are answered 404.
class Dispatcher : public Handler {
public:
    // False, and the new handler destroyed, when the segment already has one.
    bool insert(const QString& segment, std::unique_ptr<Handler>&& handler);

    qunique_ptr<Response> handle(const Request& request) override;

private:
    std::map<QString, std::unique_ptr<Handler>> _children;
};

} // namespace HTTP
