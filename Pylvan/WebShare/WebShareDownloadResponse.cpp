/*
 * Turns a peer's metadata answer into an HTTP download. The constructor ties a
 * QuickShareRequestController to two slots: onError() answers with the site's error page, and
 * onSuccess() resolves the requested range against the real file size, builds the headers and
 * hands a streaming device over as the body. The controller is kept as a member because
 * onSuccess() also gets the device from it and listens to it for stream failures.
 */
#include "Pylvan/WebShare/WebShareDownloadResponse.h"

#include "Pylvan/WebShare/QuickShareDevice.h"
#include "Pylvan/WebShare/QuickShareRequestController.h"
#include "Pylvan/WebShare/WebShareHandler.h"
#include "Wemba/HTTP/HeaderValues.h"

#include <algorithm>

namespace {

const char* const webShareServingText = "There was an error serving your download.<br />";

} // namespace

WebShareDownloadResponse::WebShareDownloadResponse(WebShareHandler& handler, RPC::Hub& hub,
                                                   const QByteArray& ticket, const QByteArray& etag,
                                                   std::pair<qint64, qint64> range, QObject* parent)
    : HTTP::Response(parent),
      _handler(handler),
      _ticket(ticket),
      _etag(etag),
      _range(range),
      _controller(std::make_unique<QuickShareRequestController>(hub, ticket, etag))
{
    // The controller exists before these connections do, so it must report its result only after
    // its constructor has returned; a signal emitted earlier would be missed.
    connect(_controller.get(), &QuickShareRequestController::success, this, &WebShareDownloadResponse::onSuccess);
    connect(_controller.get(), &QuickShareRequestController::error, this, &WebShareDownloadResponse::onError);
}

// Defined here, where QuickShareRequestController is a complete type, as the unique_ptr member
// needs for its deletion.
WebShareDownloadResponse::~WebShareDownloadResponse() = default;

void WebShareDownloadResponse::onSuccess(const QuickShareFileMetadataResponse& answer, const PeerKey& peer)
{
    const qint64 size = answer.fileSize();
    // A range from byte 0 to the end is the same pair, so it too is answered 200 without
    // Content-Range. An empty file is served this way as well, with last at -1 and an empty span
    // for the device.
    const bool whole = _range == std::pair<qint64, qint64>(0, -1);
    qint64 first = 0;
    qint64 last = size - 1;
    bool satisfiable = true;
    if (!whole) {
        if (_range.first < 0) {
            // The last N bytes: all of them when the file is shorter.
            satisfiable = _range.second > 0 && size > 0;
            // With 1000 bytes, a suffix of 200 gives first = 800 and last = 999; with 100 bytes it
            // gives first = 0.
            first = std::max<qint64>(0, size - _range.second);
        } else {
            // An open or too large end keeps the file's last byte: (900, 5000) of 1000 bytes
            // becomes 900 to 999. A start of 1000 is already outside.
            first = _range.first;
            satisfiable = first < size;
            if (_range.second >= 0 && _range.second < size)
                last = _range.second;
        }
    }
    if (!satisfiable) {
        const HTTP::Headers headers =
            HTTP::Header::ContentRange.pairWith(QByteArrayLiteral("bytes */") + QByteArray::number(size));
        setValue(_handler.handleError(HTTP::Error::Annotated(
            HTTP::Status::RangeNotSatisfiable,
            QString::fromLatin1(webShareServingText)
                + QStringLiteral("The requested range lies outside the file of %1 bytes.").arg(size),
            headers)));
        return;
    }

    HTTP::Headers headers{
        HTTP::Header::Pair("Accept-Ranges", QByteArrayLiteral("bytes")),
        HTTP::Header::ContentType("application/octet-stream"),
        HTTP::Header::ContentDisposition(HTTP::Header::Disposition::Attachment, answer.fileName()),
        HTTP::Header::ETag(answer.etag()),
    };
    if (!whole)
        headers += HTTP::Header::ContentRange(first, last, size);

    // Every chunk of one content: the one asked for, or else the one the
    // metadata described, so that an edit during the download or another
    // peer with another head fails the stream instead of splicing two
    // contents.
    const QByteArray etag = _etag.isEmpty() ? answer.etag() : _etag;
    // The device takes an exclusive end, hence last + 1: bytes 800 to 999 are passed as 800 and
    // 1000.
    qunique_ptr<QuickShareDevice> device = _controller->quickShareDevice(peer, first, last + 1, etag, this);
    // The server reads on readyRead() and must not be re-entered from a
    // read that waits.
    device->setReadsWait(false);
    // Checked before the status is set, while the failure can still become a proper error page,
    // here with 504.
    if (device->hasFailed()) {
        setValue(_handler.handleError(QuickShareStatusCode::rpcError,
                                      QString::fromLatin1(webShareServingText)
                                          + QString::fromLatin1(QuickShareRequestController::offlineMessage)));
        return;
    }
    // Connected only once a body is about to be streamed; from then on a failure can no longer
    // change the status, only break off the response.
    connect(_controller.get(), &QuickShareRequestController::streamError, this, &HTTP::Response::error);
    const HTTP::Status status = whole ? HTTP::Status::Ok : HTTP::Status::PartialContent;
    // Ownership passes from the device pointer to the response as a plain QIODevice.
    setValue(status, headers, qunique_ptr<QIODevice>(device.release()));
}

void WebShareDownloadResponse::onError(QuickShareStatusCode code, const QString& message)
{
    setValue(_handler.handleError(code, QString::fromLatin1(webShareServingText) + message));
}
