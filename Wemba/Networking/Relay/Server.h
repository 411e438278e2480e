#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Server.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>

#include <functional>
#include <memory>
#include <optional>

namespace RPC {
class Connection;
class Hub;
} // namespace RPC

class Exception;
class StartPollingRequest;
class StartPollingResponse;

namespace Relay {

// The router: mediates the handshake of a device that calls another one
// through it, then moves the sealed packets of each routed connection, one
// per direction at a time, by polling each end and delivering to the other.
// It never opens a packet. Everything runs on the hub's thread.
//
// A route is kept from the callee's answer until both of its poll loops have
// ended. Only the requester may start the polls of its route, and only once;
// one requester holds at most Limits::maximumRoutesPerRequester routes and
// mediations (the oldest route whose polls never started makes room first).
class Server : public RPC::Server {
    Q_OBJECT
public:
    explicit Server(RPC::Hub& hub, QObject* parent = nullptr);
    ~Server() override;

    void expose(RPC::Protocol::Map& map) override;

    // The mediation: the future of the encoded MediationResponse, finished
    // when the callee answered. Throws for a request that does not decode.
    QFuture<QByteArray> openConnection(RPC::Connection& caller, const QByteArray& request);
    StartPollingResponse startPolling(const PeerKey& caller, const StartPollingRequest& request);

    // Routes known, and those whose poll loops run.
    int routes() const { return _routes.size(); }
    int pollingRoutes() const;

    // The encoded DeliverRequest that hands on the packet of an encoded
    // PollResponse, built straight from its bytes: the same bytes as decoding
    // the response and encoding a request with the identifier and its
    // payload. Nothing when the response is not a plain Success record whose
    // payload is there in full (a failure, an anchored or cut record, a
    // payload over the record reader's limit); those take the long way.
    static std::optional<QByteArray> deliveryFor(const QByteArray& identifier, const QByteArray& pollResponse);

private:
    struct Route {
        PeerKey requester;
        PeerKey destination;
        quint64 order = 0;
        int loops = 0;
    };

    void openPolls(const PeerKey& a, const PeerKey& b, const QByteArray& identifier);
    void pollMessage(const PeerKey& polled, const PeerKey& other, const QByteArray& identifier);
    // Hands the encoded DeliverRequest to the other end.
    void deliverMessage(const PeerKey& from, const PeerKey& to, const QByteArray& identifier,
                        const QByteArray& request);
    void sendDisconnect(const PeerKey& peer, const QByteArray& identifier);
    void loopEnded(const QByteArray& identifier);
    // Makes room for one more route or mediation of the requester; false when
    // all of its routes are running.
    bool admit(const PeerKey& requester);
    void release(const PeerKey& requester);
    void forward(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                 std::function<void(const QByteArray&)> success, std::function<void(const Exception&)> failure);

    RPC::Hub& _hub;
    std::shared_ptr<int> _alive;
    QHash<QByteArray, Route> _routes;
    // Routes and outstanding mediations per requester.
    QHash<PeerKey, int> _held;
    quint64 _nextOrder = 0;
};

} // namespace Relay
