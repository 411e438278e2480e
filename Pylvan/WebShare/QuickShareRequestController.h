#pragma once

#include "Pylvan/WebShare/QuickShareFileMetadataRequest.h"
#include "Pylvan/WebShare/QuickShareFileMetadataResponse.h"
#include "Pylvan/WebShare/QuickShareStatusCode.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

class FilterConnector;
class QuickShareDevice;

namespace RPC {
class Hub;
}

// Finds a peer that serves a quick-share ticket's file for one web request:
// asks the ticket's author for the file's metadata first, then, one at a
// time, every connected peer that the ticket's reader filter names and that
// offers "QuickShareService", until one answers. Ends in exactly one
// success() or error(). While it lives it holds leases on every peer of the
// filter, so the hub keeps them connected.
//
//   QuickShareRequestController controller(hub, ticket, QByteArray(), parent);   // throws for a bad ticket
//   connect(&controller, &QuickShareRequestController::success, ...);
//   // then, for a download, a device fed by that peer:
//   qunique_ptr<QuickShareDevice> body = controller.quickShareDevice(peer, first, last + 1, etag, parent);
//
// Lives on the hub's thread; answers arrive there and are dropped once the
// controller is gone.
class QuickShareRequestController : public QObject {
    Q_OBJECT
public:
    // Throws the ticket reader's RuntimeException for a ticket whose
    // envelope fails its checks. The etag names the wanted content; empty
    // for the current one.
    QuickShareRequestController(RPC::Hub& hub, const QByteArray& ticket, const QByteArray& etag,
                                QObject* parent = nullptr);
    ~QuickShareRequestController() override;

    // A sequential device streaming the bytes from begin up to end
    // (exclusive) of the ticket's file, served first by the peer and then by
    // the next candidates; each of its data requests carries the etag.
    qunique_ptr<QuickShareDevice> quickShareDevice(const PeerKey& peer, qint64 begin, qint64 end,
                                                   const QByteArray& etag, QObject* parent = nullptr);

    RPC::Hub& hub() const { return _hub; }
    const QByteArray& ticket() const { return _ticket; }
    const QByteArray& etag() const { return _etag; }

    // The connected peers of the filter that offer the service; empty for
    // an invalid filter.
    QSet<PeerKey> nextAvailablePeers(const PeerFilter& filter) const;
    // The first candidate not tried yet, marked tried; throws
    // RuntimeException "No more peers available." when there is none.
    PeerKey nextAvailablePeer();
    // The same without marking it.
    PeerKey peekNextAvailablePeer() const;

    // The continuations of a metadata call.
    void onSuccess(const QuickShareFileMetadataResponse& answer, const PeerKey& peer);
    void onError(const QuickShareFileMetadataRequest& request, QuickShareStatusCode code, const QString& message);

    // What a failed metadata call carries into the retries.
    static const char* const offlineMessage;

signals:
    // The data stream has run out of peers.
    void streamError();
    // No peer gave the metadata.
    void error(QuickShareStatusCode code, const QString& message);
    // The metadata and the peer that gave it.
    void success(const QuickShareFileMetadataResponse& answer, const PeerKey& peer);

private:
    void sendMetadataRequest(const PeerKey& peer, const QuickShareFileMetadataRequest& request,
                             QuickShareStatusCode code, const QString& message);
    PeerKey firstUntried(const PeerFilter& filter) const;

    RPC::Hub& _hub;
    RPC::Sender<QuickShareRequestController> _sender;
    FilterConnector* _connector;
    QByteArray _ticket;
    QByteArray _etag;
    QSet<PeerKey> _triedPeers;
};
