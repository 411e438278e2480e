#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/RPC/Direction.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Networking/TrustedPeers.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace RPC {

class Connection;

// The hub with calls: sends typed requests to devices, tells who serves
// which procedures and which devices this one trusts: only those are leased
// for a service they offer, whoever handed over their certificates.
class Hub : public Packet::Hub {
    Q_OBJECT
public:
    explicit Hub(QObject* parent = nullptr);
    ~Hub() override;

    virtual Connection* lookupConnection(const PeerKey& peer) = 0;
    // Any thread; the hub owns the promise from here on.
    virtual void sendTo(const PeerKey& peer, const QByteArray& procedureId, const QByteArray& payload,
                        std::unique_ptr<PromiseBase> promise) = 0;
    virtual bool peerImplements(const PeerKey& peer, const QString& service, const ProcedureIds& identifiers) const = 0;
    virtual Set<PeerKey> peersImplementing(const QString& service, const ProcedureIds& identifiers) const = 0;
    // When bytes from the device last arrived over its connections, counted
    // as each read takes them in (parts of frames included); none when
    // nothing came since it last disconnected, or when the hub does not keep
    // track (this default). Any thread.
    virtual std::optional<std::chrono::steady_clock::time_point> lastReceivedFrom(const PeerKey& peer) const;
    // When bytes of an answer still arriving last came from the device: the
    // bytes of a frame too large for anything but an answer's data, arriving
    // while calls wait (see Session). Whole response and error frames do not
    // count (a caller knows its own answers), nor keepalives or the device's
    // own calls. None when no such bytes came since it last disconnected, or
    // when the hub does not keep track (this default). Any thread.
    virtual std::optional<std::chrono::steady_clock::time_point> lastAnsweredBy(const PeerKey& peer) const;
    // A session tells that answer bytes arrived from the device; nothing by
    // default. The hub's thread.
    virtual void answerBytesFrom(const PeerKey& peer, quint64 bytes);

    // The devices this one has its own reason to keep connected; none until
    // the hub's owner names them. A child of the hub.
    TrustedPeers& trustedPeers() const { return *_trustedPeers; }

    // Calls procedure P on the device; the future gets the decoded response,
    // or fails with the reason. Any thread.
    template <typename P>
    QFuture<typename P::ResponseType> send(const PeerKey& peer, const typename P::RequestType& request)
    {
        auto promise = std::make_unique<Promise<typename P::ResponseType>>();
        QFuture<typename P::ResponseType> future = promise->future();
        sendWith<P>(peer, request, std::move(promise));
        return future;
    }

    // The same with a promise that the caller made.
    template <typename P>
    void sendWith(const PeerKey& peer, const typename P::RequestType& request, std::unique_ptr<PromiseBase> promise)
    {
        sendTo(peer, P::identifierBytes(), Payload<typename P::RequestType>::encode(request), std::move(promise));
    }

    // The connected devices (the own one when includeSelf is true) whose
    // published procedures include all of service S.
    template <typename S>
    Set<PeerKey> connectedPeersImplementing(bool includeSelf) const
    {
        Set<PeerKey> peers = connectedPeers(includeSelf);
        for (auto it = peers.begin(); it != peers.end();) {
            if (peerImplements(*it, S::name(), S::identifiers()))
                ++it;
            else
                it = peers.erase(it);
        }
        return peers;
    }

signals:
    // The procedures a device publishes changed.
    void protocolsUpdated(const PeerKey& peer, const RPC::Protocol::Filter& filter);
    // Relayed from every session.
    void logRequest(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey,
                    const QByteArray& procedureId);
    void logResponse(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey, bool success);

private:
    TrustedPeers* _trustedPeers;
};

} // namespace RPC
