#pragma once

#include "Wemba/Networking/RPC/AsyncHandler.h"
#include "Wemba/Networking/RPC/Handler.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Networking/RPC/SyncHandler.h"

#include <QByteArray>
#include <QFuture>

#include <map>
#include <memory>

class QThreadPool;

namespace RPC {

class Connection;

namespace Protocol {

// The procedures this device serves: one handler per identifier, and the
// pool on which asynchronous handlers run. Filled by the servers' expose on
// the main thread at start-up and used on the hub's thread only, so it takes
// no lock. Nothing is ever removed.
class Map {
public:
    // The false-positive rate of the published filter.
    static constexpr double FilterRate = 0.001;

    explicit Map(QThreadPool& pool);
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    // Keeps the first handler of an identifier: a second one is destroyed at
    // once and false returned.
    bool insert(const ProcedureId& identifier, std::unique_ptr<Handler> handler);

    // A handler of P whose function runs on the map's pool.
    template <typename P>
    bool addAsync(typename AsyncHandler<P>::Function function)
    {
        return insert(P::identifier(), std::make_unique<AsyncHandler<P>>(_pool, std::move(function)));
    }

    // A handler of P whose function runs inline on the hub's thread.
    template <typename P>
    bool addSync(typename SyncHandler<P>::Function function)
    {
        return insert(P::identifier(), std::make_unique<SyncHandler<P>>(std::move(function)));
    }

    // The handler's future of the encoded response. Throws RuntimeException
    // "identifier should be 16 bytes" for another length and "Couldn't find
    // protocol <hex>" for an identifier without handler.
    QFuture<QByteArray> dispatch(const QByteArray& procedureId, Connection& connection,
                                 const QByteArray& request) const;

    ProcedureIds identifiers() const;
    // The filter of all registered identifiers at FilterRate.
    Filter bloomFilter() const;

    QThreadPool& threadPool() const { return _pool; }

private:
    QThreadPool& _pool;
    std::map<ProcedureId, std::unique_ptr<Handler>> _handlers;
};

} // namespace Protocol
} // namespace RPC
