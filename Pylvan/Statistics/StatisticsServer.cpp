/*
 * Serves the collector's text listing over RPC. Each call passes two checks in turn, the signing
 * key's membership in the trusted set and then the signature itself, and only after both is the
 * listing built.
 */
#include "Pylvan/Statistics/StatisticsServer.h"

#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"

StatisticsServer::StatisticsServer(const PeerKey& ownKey, StatisticsCollector& statistics,
                                   const TrustedServicePublicKeys& trusted, QObject* parent)
    : RPC::Server(parent), _ownKey(ownKey), _statistics(statistics), _trusted(trusted)
{
}

StatisticsServer::~StatisticsServer() = default;

bool StatisticsServer::collectionEnabled(const Settings& settings)
{
    return settings.value(QStringLiteral("StatisticsCollection"), true).toBool();
}

void StatisticsServer::expose(RPC::Protocol::Map& map)
{
    // The handler captures this, so the server must live as long as the map can still call it.
    map.addAsync<GetStatistics>(
        [this](const PeerKey& remote, const StatRequest& request) { return getStatistics(remote, request); });
}

StatResponse StatisticsServer::getStatistics(const PeerKey& remote, const StatRequest& request) const
{
    const Signature signature = request.tesmarSignature();
    // Throws for a key that is not 32 bytes: the caller gets an error.
    const PublicKey signer = PublicKey::from(signature.publicKey());
    if (!_trusted.statisticsServiceKeys.contains(signer))
        return StatResponse();
    // The order of the two keys matters: a signature made for another requester, another device or
    // the opposite direction covers different bytes and does not verify.
    if (!signature.verify(signedData(remote, _ownKey)))
        return StatResponse();
    StatResponse response;
    response.stats(_statistics.getReadableStatistics(request.statSpecifics()));
    return response;
}
