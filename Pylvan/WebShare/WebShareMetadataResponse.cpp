/*
 * Asks peers for a shared file's metadata and answers the browser in JSON, without fetching any of
 * the file's bytes. The constructor connects a QuickShareRequestController to two slots, one for
 * each outcome, and each slot sets the complete answer in one step.
 */
#include "Pylvan/WebShare/WebShareMetadataResponse.h"

#include "Pylvan/WebShare/QuickShareRequestController.h"
#include "Pylvan/WebShare/WebShareHandler.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonDocument>
#include <QJsonObject>

WebShareMetadataResponse::WebShareMetadataResponse(WebShareHandler& handler, RPC::Hub& hub,
                                                   const QByteArray& ticket, QObject* parent)
    : HTTP::Response(parent),
      _handler(handler),
      _ticket(ticket),
      _controller(std::make_unique<QuickShareRequestController>(hub, ticket, QByteArray()))
{
    // Connected after the controller is built, so its result has to come after its constructor has
    // returned.
    connect(_controller.get(), &QuickShareRequestController::success, this, &WebShareMetadataResponse::onSuccess);
    connect(_controller.get(), &QuickShareRequestController::error, this, &WebShareMetadataResponse::onError);
}

WebShareMetadataResponse::~WebShareMetadataResponse() = default;

void WebShareMetadataResponse::onSuccess(const QuickShareFileMetadataResponse& answer, const PeerKey&)
{
    // JSON numbers are doubles, so the size is exact up to 2^53 bytes. The link is encoded anew
    // from the decoded ticket bytes, and base64url text needs no escaping in a path.
    const QJsonObject object{
        {QStringLiteral("fileName"), answer.fileName()},
        {QStringLiteral("fileSize"), double(answer.fileSize())},
        {QStringLiteral("downloadURL"), QStringLiteral("/download/") + toBase64Url(_ticket)},
    };
    setValue(HTTP::Status::Ok, HTTP::Header::ContentType("application/json"),
             QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void WebShareMetadataResponse::onError(QuickShareStatusCode code, const QString& message)
{
    // The body repeats the HTTP status so that the two agree. The message goes in without HTML
    // escaping, as this is JSON and QJsonDocument does the quoting; a page that shows it must
    // treat it as text.
    const HTTP::Status status = WebShareHandler::errorFor(code);
    const QJsonObject object{{QStringLiteral("title"), message}, {QStringLiteral("status"), status.code()}};
    setValue(status, HTTP::Header::ContentType("application/problem+json"),
             QJsonDocument(object).toJson(QJsonDocument::Compact));
}
