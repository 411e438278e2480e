#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Handler.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <QByteArray>
#include <QFuture>

#include <functional>

// Serves procedure P by calling a member operation of its server on the
// dispatching thread (the hub's): the request is decoded there, the
// operation returns at once the future of the finished response payload,
// already encoded, and that future is the response. For operations that
// only start reads and must not hold a pool thread while they wait:
//
//   map.insert(GetValue::identifier(),
//              std::make_unique<SemiAsyncHandler<GetValue>>(this, &SynchronizationServer::getValue));
//
// The handler holds a plain pointer to the server, which must outlive it.
template <typename P>
class SemiAsyncHandler : public RPC::Protocol::Handler {
public:
    using Request = typename P::RequestType;
    using Call = std::function<QFuture<QByteArray>(const PeerKey&, const Request&)>;

    template <typename Server>
    SemiAsyncHandler(Server* server, QFuture<QByteArray> (Server::*operation)(const PeerKey&, const Request&))
        : _call([server, operation](const PeerKey& remote, const Request& request) {
            return (server->*operation)(remote, request);
        })
    {
    }

    QFuture<QByteArray> dispatch(RPC::Connection& connection, const QByteArray& request) override
    {
        const Request decoded = RPC::Payload<Request>::decode(request);
        return _call(connection.peerKey(), decoded);
    }

private:
    Call _call;
};
