/*
 * Runs the search for a peer that can describe the shared file, as a chain of asynchronous
 * metadata calls. The constructor sends the first call, and each reply or failure comes back
 * through onSuccess or onError, which either ends the search with a signal or sends the next call.
 * The set of tried peers drives the chain forward: it only grows, and nextAvailablePeer draws on
 * the same set, so peers used up by the metadata search are not offered again to a caller that
 * needs another peer for data.
 */
#include "Pylvan/WebShare/QuickShareRequestController.h"

#include "Pylvan/WebShare/QuickShareDevice.h"
#include "Pylvan/WebShare/QuickShareService.h"
#include "Pylvan/WebShare/QuickShareTicket.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/FilterConnector.h"
#include "Wemba/Networking/RPC/Hub.h"

const char* const QuickShareRequestController::offlineMessage =
    "Error connecting to client, most likely the client has gone offline.";

QuickShareRequestController::QuickShareRequestController(RPC::Hub& hub, const QByteArray& ticket,
                                                         const QByteArray& etag, QObject* parent)
    : QObject(parent),
      _hub(hub),
      _sender(hub, this),
      _connector(new FilterConnector(hub, QuickShareTicket::peerFilter(ticket), this)),
      _ticket(ticket),
      _etag(etag)
{
    // A ticket that cannot be read has already thrown in the initializer list, where its filter is
    // extracted, so no request leaves for such a ticket.
    const PeerKey author = QuickShareTicket::author(ticket);
    sendMetadataRequest(author, QuickShareFileMetadataRequest(_ticket, _etag, {}), QuickShareStatusCode::rpcError,
                        QString::fromLatin1(offlineMessage));
}

QuickShareRequestController::~QuickShareRequestController() = default;

// The reply comes after this function has returned, so the lambdas copy the peer, request, status
// and text instead of keeping the references.
void QuickShareRequestController::sendMetadataRequest(const PeerKey& peer,
                                                      const QuickShareFileMetadataRequest& request,
                                                      QuickShareStatusCode code, const QString& message)
{
    // A failed call goes on with what this attempt carried: the connection
    // text for the author, the carried status and text for a candidate.
    _sender.send<QuickShareService::GetFileMetadata>(
        peer, request,
        [this, peer](const QuickShareFileMetadataResponse& answer) { onSuccess(answer, peer); },
        [this, request, code, message](const Exception&) { onError(request, code, message); });
}

// Runs for each reply, including one that reports a failure. Only etagMatchFailed and a negative
// size move on to another peer; other failure statuses end the search.
void QuickShareRequestController::onSuccess(const QuickShareFileMetadataResponse& answer, const PeerKey& peer)
{
    const QuickShareStatusCode status = answer.statusCode();
    if (status == QuickShareStatusCode::ok) {
        // A size below zero would announce a negative length: a peer that
        // says so has failed like one that could not be reached.
        if (answer.fileSize() < 0) {
            const QString peerTag = peer.toTag();
            LOG_DEBUG("Peer {peerTag} announced a negative file size.", peerTag);
            // The request is rebuilt because a reply does not bring it along; ticket and etag are
            // the same for each attempt.
            onError(QuickShareFileMetadataRequest(_ticket, _etag, {}), QuickShareStatusCode::rpcError,
                    QString::fromLatin1(offlineMessage));
            return;
        }
        emit success(answer, peer);
        return;
    }
    if (status == QuickShareStatusCode::etagMatchFailed) {
        // Another peer may know a version that this one lacks. The peer's own status and text go
        // along, so they are what gets reported if no candidate is left.
        onError(QuickShareFileMetadataRequest(_ticket, _etag, {}), QuickShareStatusCode::etagMatchFailed,
                answer.error());
        return;
    }
    emit error(status, answer.error());
}

// Example: the author is unreachable, candidate A answers etagMatchFailed and candidate B is
// unreachable. B's call carried A's status and text, so the final error is etagMatchFailed with
// A's text, not the connection message.
void QuickShareRequestController::onError(const QuickShareFileMetadataRequest& request, QuickShareStatusCode code,
                                          const QString& message)
{
    PeerFilter filter;
    try {
        filter = QuickShareTicket::peerFilter(_ticket);
    } catch (const RuntimeException&) {
        // The constructor read the same bytes; an invalid filter has no
        // candidates.
    }
    const PeerKey next = firstUntried(filter);
    if (next.isNull()) {
        emit error(code, message);
        return;
    }
    // Marked before the call goes out, so that its failure cannot select the same peer again. This
    // is what makes the chain end.
    _triedPeers.insert(next);
    sendMetadataRequest(next, request, code, message);
}

QSet<PeerKey> QuickShareRequestController::nextAvailablePeers(const PeerFilter& filter) const
{
    QSet<PeerKey> candidates;
    if (!filter.isValid())
        return candidates;
    // The connected devices the filter names: the connector keeps only the
    // trusted ones connected, a reader connected for a reason of its own
    // serves as well.
    for (const PeerKey& peer : _connector->connectedPeers()) {
        if (_hub.peerImplements(peer, QuickShareService::name(), QuickShareService::identifiers()))
            candidates.insert(peer);
    }
    return candidates;
}

// The candidates are computed afresh on each call, so a peer that connected during the search can
// still be chosen. A QSet has no defined order, so "first" implies no preference. A null key means
// that none is left.
PeerKey QuickShareRequestController::firstUntried(const PeerFilter& filter) const
{
    for (const PeerKey& peer : nextAvailablePeers(filter)) {
        if (!_triedPeers.contains(peer))
            return peer;
    }
    return PeerKey();
}

PeerKey QuickShareRequestController::nextAvailablePeer()
{
    // Throws when no peer is left, so a null key never enters the tried set.
    const PeerKey peer = peekNextAvailablePeer();
    _triedPeers.insert(peer);
    LOG_DEBUG("Trying peer: {peer.toTag()}", peer.toTag());
    return peer;
}

PeerKey QuickShareRequestController::peekNextAvailablePeer() const
{
    const PeerKey peer = firstUntried(QuickShareTicket::peerFilter(_ticket));
    if (peer.isNull())
        throw RuntimeException(QStringLiteral("No more peers available."), {}, HERE);
    return peer;
}

// The etag is the caller's and may differ from the one the controller was built with, for example
// the etag from the metadata answer. The constructor takes it before the range.
qunique_ptr<QuickShareDevice> QuickShareRequestController::quickShareDevice(const PeerKey& peer, qint64 begin,
                                                                            qint64 end, const QByteArray& etag,
                                                                            QObject* parent)
{
    return qunique_ptr<QuickShareDevice>(new QuickShareDevice(*this, peer, _ticket, etag, begin, end, parent));
}
