/*
 * Answers a caller's question with the address its connection shows, signed with the name key.
 */
#include "Wemba/Networking/NameServer.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

NameServer::NameServer(const PrivateKey& nameKey, QObject* parent)
    : RPC::Server(parent)
    , _nameKey(nameKey)
{
}

NameServer::~NameServer() { _nameKey.clear(); }

void NameServer::expose(RPC::Protocol::Map& map)
{
    // The lambda keeps this, so the server must outlive its use by the map.
    map.addSync<NameService::GetAddress>(
        [this](RPC::Connection& caller, const NameRequest& request) { return getAddress(caller, request); });
}

NameResponse NameServer::getAddress(RPC::Connection& caller, const NameRequest&) const
{
    const QUrl address = caller.peerAddress();
    const QString scheme = address.scheme();
    // The same four schemes that NameClient::currentAddress() passes on; a loopback address, for
    // one, ends in the exception.
    if (scheme != QLatin1String("tcp") && scheme != QLatin1String("tls") && scheme != QLatin1String("udp") &&
        scheme != QLatin1String("http"))
        throw RuntimeException(QStringLiteral("Could not identify remote's address"), {}, HERE);
    return NameResponse::create(address, _nameKey);
}
