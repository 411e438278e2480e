#include "Wemba/HTTP/SiteHandler.h"

#include "Wemba/HTTP/HeaderValues.h"

namespace HTTP {

namespace {

const QString PageTemplate = QStringLiteral(
    "<!DOCTYPE HTML>\n<html>\n\t<head>\n\t\t<title>%1 - %2</title>\n\t</head>\n\t<body>\n\t\t<h1>%1 - %2</h1>\n\t</body>\n</html>");

} // namespace

QString SiteHandler::errorPage(int code, const QString& description)
{
    // The code first, so a "%1" inside the description stays as it is. The
    // description may carry client or error text: escaped, never markup.
    QString page = PageTemplate;
    page.replace(QStringLiteral("%1"), QString::number(code));
    page.replace(QStringLiteral("%2"), description.toHtmlEscaped());
    return page;
}

Response::Triplet SiteHandler::handleError(const Error& error) const
{
    return Response::Triplet(error.status(), error.headers() + Header::ContentHtml,
                             errorPage(error.status().code(), error.description()).toUtf8());
}

qunique_ptr<Response> SiteHandler::response(const Status& status, const Headers& headers, const QString& html) const
{
    return Router::response(status, headers + Header::ContentHtml, html.toUtf8());
}

} // namespace HTTP
