#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Handler.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Logging/RemoteLogScope.h"

#include <QThreadPool>
#include <QtConcurrent>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace RPC::Protocol {

// Serves procedure P on a thread pool: the request is decoded on the
// dispatching thread, the bound function runs with the caller's key and the
// request as a pool task, which also encodes the response. The task runs in
// a RemoteLogScope of the dispatching thread's source, when it had one. An Exception
// thrown there fails the future with that exception; anything else with
// QUnhandledException (no message).
template <typename P>
class AsyncHandler : public Handler {
public:
    using Request = typename P::RequestType;
    using Response = typename P::ResponseType;
    using Function = std::function<Response(const PeerKey&, const Request&)>;

    AsyncHandler(QThreadPool& pool, Function function)
        : _pool(pool), _function(std::make_shared<const Function>(std::move(function)))
    {
    }

    QFuture<QByteArray> dispatch(Connection& connection, const QByteArray& request) override
    {
        Request decoded = Payload<Request>::decode(request);
        PeerKey peer = connection.peerKey();
        // The lines the task logs count against the same source as the
        // dispatching thread's.
        const RemoteLogScope* scope = RemoteLogScope::current();
        QString source = scope ? scope->source() : QString();
        // The task holds the function itself, so it may outlive the handler.
        return QtConcurrent::run(&_pool, [function = _function, peer = std::move(peer), decoded = std::move(decoded),
                                          source = std::move(source)]() -> QByteArray {
            std::optional<RemoteLogScope> carried;
            if (!source.isNull())
                carried.emplace(source);
            if constexpr (std::is_void<Response>::value) {
                (*function)(peer, decoded);
                return QByteArray();
            } else {
                return Payload<Response>::encode((*function)(peer, decoded));
            }
        });
    }

private:
    QThreadPool& _pool;
    std::shared_ptr<const Function> _function;
};

} // namespace RPC::Protocol
