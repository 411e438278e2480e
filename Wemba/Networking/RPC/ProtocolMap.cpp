/*
 * Routes each incoming request to the handler registered for its procedure identifier. A bad
 * identifier or a missing handler throws here, while what goes wrong inside a SyncHandler comes
 * back in the future, so a caller has to handle both.
 */
#include "Wemba/Networking/RPC/ProtocolMap.h"

#include "Wemba/Logging/RuntimeException.h"

RPC::Protocol::Map::Map(QThreadPool& pool) : _pool(pool) {}

bool RPC::Protocol::Map::insert(const ProcedureId& identifier, std::unique_ptr<Handler> handler)
{
    // A second handler goes with the parameter, at once.
    return _handlers.try_emplace(identifier, std::move(handler)).second;
}

QFuture<QByteArray> RPC::Protocol::Map::dispatch(const QByteArray& procedureId, Connection& connection,
                                                 const QByteArray& request) const
{
    const std::optional<ProcedureId> identifier = RPC::procedureId(procedureId);
    if (!identifier)
        throw RuntimeException("identifier should be 16 bytes", {}, HERE);
    const auto it = _handlers.find(*identifier);
    if (it == _handlers.end())
        throw RuntimeException("Couldn't find protocol " + QString::fromLatin1(procedureId.toHex()), {}, HERE);
    return it->second->dispatch(connection, request);
}

RPC::ProcedureIds RPC::Protocol::Map::identifiers() const
{
    ProcedureIds ids;
    // The map yields its keys in ascending order, so each one belongs at the end.
    for (const auto& entry : _handlers)
        ids.insert(ids.end(), entry.first);
    return ids;
}

// Built anew on each call, so a filter made earlier lacks handlers inserted since.
RPC::Protocol::Filter RPC::Protocol::Map::bloomFilter() const { return Filter(identifiers(), FilterRate); }
