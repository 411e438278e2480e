#pragma once

#include "Pylvan/WebShare/QuickShareStatusCode.h"
#include "Wemba/HTTP/SiteHandler.h"

#include <QString>

namespace RPC {
class Hub;
}

// The local web-share site through which a browser fetches a quick-shared
// file that peers hold: "/quickshare/:ticket" answers the file's metadata as
// JSON, "/download/:ticket" streams the file, whole or one byte range, and
// "/:file" serves the site's own pages, scripts, style sheets and images
// from the resources under ":/WebShare". The ticket segment is the ticket's
// base64url text. Each ticket request asks peers through its own
// QuickShareRequestController. Every error is the site's HTML error page,
// except those of the metadata route, which are problem JSON.
//
//   HTTP::Server server(std::make_unique<WebShareHandler>(hub), QHostAddress::LocalHost, port);
//
// Lives on the hub's thread with its server; keeps no state after it is
// built.
class WebShareHandler : public HTTP::SiteHandler {
public:
    explicit WebShareHandler(RPC::Hub& hub);
    ~WebShareHandler() override;

    using HTTP::SiteHandler::response;

    // The site's error page with the error's status and headers.
    HTTP::Response::Triplet handleError(const HTTP::Error& error) const override;
    // The error page for a quick-share status, with the status errorFor
    // gives.
    HTTP::Response::Triplet handleError(QuickShareStatusCode code, const QString& message) const;

    qunique_ptr<HTTP::Response> handleQuickSharePage(const HTTP::Router::Request& request);
    qunique_ptr<HTTP::Response> handleDownload(const HTTP::Router::Request& request);
    qunique_ptr<HTTP::Response> serveResource(const HTTP::Router::Request& request);

    // The HTTP status of a quick-share status.
    static HTTP::Status errorFor(QuickShareStatusCode code);
    // The error page with the message, HTML-escaped but for its line breaks
    // ("<br />"), as UTF-8.
    QByteArray errorPage(const QString& message) const;

    RPC::Hub& hub() const { return _hub; }

private:
    RPC::Hub& _hub;
    // The error page's text, with one "%1" for the message.
    QString _errorTemplate;
};
