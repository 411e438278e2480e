#pragma once

#include "Wemba/Networking/RPC/AsyncHandler.h"

#include <functional>

namespace RPC::Protocol {

// Serves procedure P as AsyncHandler does, after an admission function has
// seen the request's bytes, before they are decoded. The admission refuses a
// request by throwing an Exception out of dispatch (the session answers with
// its message): a request whose encoding declares more than its answer
// could use is refused before anything is allocated for it, however large
// decoding it would be. Insert it into the map by its identifier:
//
//   map.insert(P::identifier(),
//              std::make_unique<AdmittingHandler<P>>(map.threadPool(), function, admission));
template <typename P>
class AdmittingHandler : public Handler {
public:
    using Function = typename AsyncHandler<P>::Function;
    using Admission = std::function<void(const QByteArray& request)>;

    AdmittingHandler(QThreadPool& pool, Function function, Admission admission)
        : _handler(pool, std::move(function)), _admission(std::move(admission))
    {
    }

    QFuture<QByteArray> dispatch(Connection& connection, const QByteArray& request) override
    {
        _admission(request);
        return _handler.dispatch(connection, request);
    }

private:
    AsyncHandler<P> _handler;
    Admission _admission;
};

} // namespace RPC::Protocol
