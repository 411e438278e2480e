#pragma once

#include "Pylvan/WebShare/QuickShareFileMetadataResponse.h"
#include "Pylvan/WebShare/QuickShareStatusCode.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/HTTP/Response.h"

#include <QByteArray>

#include <memory>

class QuickShareRequestController;
class WebShareHandler;

namespace RPC {
class Hub;
}

// The answer of "/quickshare/:ticket": 200 with the JSON object
// {"fileName", "fileSize", "downloadURL"} once a peer gave the file's
// metadata, otherwise problem JSON {"title", "status"} with the status the
// handler gives the quick-share status. Throws the ticket reader's
// RuntimeException for a ticket whose envelope fails its checks.
class WebShareMetadataResponse : public HTTP::Response {
    Q_OBJECT
public:
    WebShareMetadataResponse(WebShareHandler& handler, RPC::Hub& hub, const QByteArray& ticket,
                             QObject* parent = nullptr);
    ~WebShareMetadataResponse() override;

private:
    void onSuccess(const QuickShareFileMetadataResponse& answer, const PeerKey& peer);
    void onError(QuickShareStatusCode code, const QString& message);

    WebShareHandler& _handler;
    QByteArray _ticket;
    std::unique_ptr<QuickShareRequestController> _controller;
};
