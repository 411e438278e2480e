/*
 * Routes a browser's requests for quick-shared files and for the site's own pages. The two ticket
 * routes decode the ticket and return a response object that asks peers and completes later; what
 * its constructor throws for a bad ticket becomes a 400 here, while later failures are reported by
 * the response itself. Site files are read from the compiled-in resources and answered at once.
 * Both handleError() overloads end in errorPage(), which fills the template the constructor
 * loaded, so after construction the handler only reads its members.
 */
#include "Pylvan/WebShare/WebShareHandler.h"

#include "Pylvan/WebShare/WebShareDownloadResponse.h"
#include "Pylvan/WebShare/WebShareMetadataResponse.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Method.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QFile>
#include <QFileInfo>

namespace {

const char* const webSharePreparingText = "There was an error preparing your download.<br />";

// The content type of a site file by the suffix of its name.
QByteArray webShareContentType(const QString& name)
{
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
    };
    // The comparison is case-sensitive: "logo.png" is an image, "LOGO.PNG" falls through to the
    // generic binary type.
    for (const auto& type : types) {
        if (name.endsWith(QLatin1String(type.first), Qt::CaseSensitive))
            return QByteArray(type.second);
    }
    return QByteArrayLiteral("application/octet-stream");
}

} // namespace

// The site's files are compiled into this library.
static void registerWebShareResources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this function stands outside the
    // unnamed one above. The explicit call keeps the resources available even when the library is
    // linked statically and the linker would drop their initialiser.
    Q_INIT_RESOURCE(webshare);
}

WebShareHandler::WebShareHandler(RPC::Hub& hub) : _hub(hub)
{
    // Must come before the template is opened, since ":/WebShare" may not exist until the
    // resources are registered. If the template cannot be read it stays empty, and so does the
    // body of each error page.
    registerWebShareResources();
    QFile page(QStringLiteral(":/WebShare/error.html"));
    if (page.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = page.readAll();
        // Text after a zero byte is not part of the template.
        const int zero = bytes.indexOf('\0');
        _errorTemplate = QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
    }
    addRoute(HTTP::Method::GET, QStringLiteral("/quickshare/:ticket"), this, &WebShareHandler::handleQuickSharePage);
    addRoute(HTTP::Method::GET, QStringLiteral("/download/:ticket"), this, &WebShareHandler::handleDownload);
    addRoute(HTTP::Method::GET, QStringLiteral("/:file"), this, &WebShareHandler::serveResource);
}

WebShareHandler::~WebShareHandler() = default;

HTTP::Status WebShareHandler::errorFor(QuickShareStatusCode code)
{
    // These numbers come from peers as well as from this device, so the switch has to give an
    // error status for any value. A failed call is 504 because this site acts as a gateway to the
    // peers.
    switch (code) {
    case QuickShareStatusCode::expired:
        return HTTP::Status::Forbidden;
    case QuickShareStatusCode::invalid:
    case QuickShareStatusCode::invalidArgument:
        return HTTP::Status::BadRequest;
    case QuickShareStatusCode::unknownProject:
        return HTTP::Status::NotFound;
    case QuickShareStatusCode::waiting:
        return HTTP::Status::ServiceUnavailable;
    case QuickShareStatusCode::etagMatchFailed:
        return HTTP::Status::RangeNotSatisfiable;
    case QuickShareStatusCode::rpcError:
        return HTTP::Status::GatewayTimeout;
    default:
        // ok, internalError, outOfData and any value a peer makes up.
        return HTTP::Status::InternalServerError;
    }
}

QByteArray WebShareHandler::errorPage(const QString& message) const
{
    // Messages may carry a peer's or a client's text: nothing of it may
    // become markup but the site's own line breaks.
    QString escaped = message.toHtmlEscaped();
    // Escaping comes first and only this exact form is restored: "<b>x<br />" becomes
    // "&lt;b&gt;x<br />", while "<br>" stays visible text. Restoring before escaping would undo
    // nothing and leave the line breaks as text.
    escaped.replace(QStringLiteral("&lt;br /&gt;"), QStringLiteral("<br />"));
    QString page = _errorTemplate;
    // The inserted text is not scanned again, so a "%1" inside a message stays as it is.
    page.replace(QStringLiteral("%1"), escaped);
    return page.toUtf8();
}

HTTP::Response::Triplet WebShareHandler::handleError(const HTTP::Error& error) const
{
    // The base class supplies the status and headers and only the body is replaced, so a header
    // attached to the error, such as Content-Range on a 416, is kept.
    HTTP::Response::Triplet answer = HTTP::SiteHandler::handleError(error);
    answer.body = errorPage(error.description());
    return answer;
}

HTTP::Response::Triplet WebShareHandler::handleError(QuickShareStatusCode code, const QString& message) const
{
    return handleError(HTTP::Error::Annotated(errorFor(code), message, {}));
}

qunique_ptr<HTTP::Response> WebShareHandler::handleQuickSharePage(const HTTP::Router::Request& request)
{
    const QByteArray ticket = fromBase64Url(request.param(QStringLiteral("ticket")));
    try {
        // The ticket is checked while the response is being constructed, so this try block covers
        // bad tickets only; a peer's refusal arrives later through the response's slots. The
        // response has no QObject parent, the returned pointer owns it.
        return qunique_ptr<HTTP::Response>(new WebShareMetadataResponse(*this, _hub, ticket, nullptr));
    } catch (const RuntimeException& e) {
        throw HTTP::Status::BadRequest(QString::fromLatin1(webSharePreparingText) + e.message(), {});
    }
}

qunique_ptr<HTTP::Response> WebShareHandler::handleDownload(const HTTP::Router::Request& request)
{
    const QByteArray ticket = fromBase64Url(request.param(QStringLiteral("ticket")));
    // The header readers' errors are answers of their own and pass.
    const QByteArray etag = request.headers().get(HTTP::Header::ETag, QByteArray());
    // Without a Range header the pair (0, -1) asks for the whole file.
    const std::pair<qint64, qint64> range = request.headers().get(HTTP::Header::Range, {0, -1});
    try {
        return qunique_ptr<HTTP::Response>(new WebShareDownloadResponse(*this, _hub, ticket, etag, range, nullptr));
    } catch (const RuntimeException& e) {
        throw HTTP::Status::BadRequest(QString::fromLatin1(webSharePreparingText) + e.message(), {});
    }
}

qunique_ptr<HTTP::Response> WebShareHandler::serveResource(const HTTP::Router::Request& request)
{
    const QString file = request.param(QStringLiteral("file"));
    // "/" names no file: the same answer as a path that matches no route.
    if (file.isEmpty())
        throw HTTP::Status::NotFound;
    // The request path brings its own leading slash, so "/site.js" becomes ":/WebShare/site.js".
    const QString name = QStringLiteral(":/WebShare") + request.path().toString();
    // Only the site's own files: no directory, nothing outside its folder.
    QFile resource(name);
    // The dot names are refused by the route parameter and directories by isFile(). Each of these
    // cases gets the same 404 as a file that does not exist.
    if (file == QLatin1String(".") || file == QLatin1String("..") || !QFileInfo(name).isFile()
        || !resource.open(QIODevice::ReadOnly))
        throw HTTP::Status::NotFound(QStringLiteral("Page not found."), {});
    // The whole file is read into memory, which suits the small files compiled into the library.
    return response(HTTP::Status::Ok, HTTP::Header::ContentType(webShareContentType(name)), resource.readAll());
}
