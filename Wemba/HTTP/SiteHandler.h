#pragma once

#include "Wemba/HTTP/Router.h"

#include <QString>

namespace HTTP {

// A router for pages a browser shows: errors are rendered as a small HTML
// page naming the status code and the (HTML-escaped) description.
class SiteHandler : public Router {
public:
    using Router::response;

    Response::Triplet handleError(const Error& error) const override;

    // The text's UTF-8 bytes as body, with the headers plus Content-Type
    // "text/html; charset=utf-8".
    qunique_ptr<Response> response(const Status& status, const Headers& headers, const QString& html) const;

    // The error page of a status code and a description.
    static QString errorPage(int code, const QString& description);
};

} // namespace HTTP
