#pragma once

#include "Wemba/Networking/RPC/Handler.h"

#include <functional>

namespace Relay {

// Serves procedure P with a function that takes the raw request bytes and
// returns the future of the encoded response, which may finish later. The
// function runs inline on the dispatching (hub) thread; what it throws goes
// to the session, which answers with an error.
template <typename P>
class RawHandler : public RPC::Protocol::Handler {
public:
    using Function = std::function<QFuture<QByteArray>(RPC::Connection&, const QByteArray&)>;

    explicit RawHandler(Function function) : _function(std::move(function)) {}

    QFuture<QByteArray> dispatch(RPC::Connection& connection, const QByteArray& request) override
    {
        return _function(connection, request);
    }

private:
    Function _function;
};

} // namespace Relay
