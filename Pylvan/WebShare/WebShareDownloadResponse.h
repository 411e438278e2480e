#pragma once

#include "Pylvan/WebShare/QuickShareFileMetadataResponse.h"
#include "Pylvan/WebShare/QuickShareStatusCode.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/HTTP/Response.h"

#include <QByteArray>

#include <memory>
#include <utility>

class QuickShareRequestController;
class WebShareHandler;

namespace RPC {
class Hub;
}

// The answer of "/download/:ticket": once a peer gave the file's metadata,
// 200 with the whole file or 206 with the byte range, its body a
// QuickShareDevice that streams the bytes of one content (the etag asked
// for, or else the one the metadata named) from that peer and the next
// ones; a range outside the file is answered 416; no metadata, the site's
// error page. When the stream runs out of peers the response signals
// error(), so the server aborts the connection. Throws the ticket reader's
// RuntimeException for a ticket whose envelope fails its checks.
class WebShareDownloadResponse : public HTTP::Response {
    Q_OBJECT
public:
    // The range is (first byte, last byte); (0, -1) is the whole file, a
    // last byte of -1 the end of the file, a first byte of -1 a suffix of
    // that many bytes.
    WebShareDownloadResponse(WebShareHandler& handler, RPC::Hub& hub, const QByteArray& ticket,
                             const QByteArray& etag, std::pair<qint64, qint64> range, QObject* parent = nullptr);
    ~WebShareDownloadResponse() override;

private:
    void onSuccess(const QuickShareFileMetadataResponse& answer, const PeerKey& peer);
    void onError(QuickShareStatusCode code, const QString& message);

    WebShareHandler& _handler;
    QByteArray _ticket;
    QByteArray _etag;
    std::pair<qint64, qint64> _range;
    std::unique_ptr<QuickShareRequestController> _controller;
};
