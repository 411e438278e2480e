#pragma once

#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Handler.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Util/Promise.h"

#include <functional>
#include <type_traits>

namespace RPC::Protocol {

// Serves procedure P inline on the dispatching (hub) thread: decoding, the
// bound function (which gets the connection itself) and encoding all run
// there, and the returned future is already finished. An Exception from any
// step fails the future. The function must not block.
template <typename P>
class SyncHandler : public Handler {
public:
    using Request = typename P::RequestType;
    using Response = typename P::ResponseType;
    using Function = std::function<Response(Connection&, const Request&)>;

    explicit SyncHandler(Function function) : _function(std::move(function)) {}

    QFuture<QByteArray> dispatch(Connection& connection, const QByteArray& request) override
    {
        ::Promise<QByteArray> promise;
        try {
            const Request decoded = Payload<Request>::decode(request);
            if constexpr (std::is_void<Response>::value) {
                _function(connection, decoded);
                promise.setResult(QByteArray());
            } else {
                promise.setResult(Payload<Response>::encode(_function(connection, decoded)));
            }
        } catch (const Exception& e) {
            promise.setException(e);
        }
        return promise.future();
    }

private:
    Function _function;
};

} // namespace RPC::Protocol
