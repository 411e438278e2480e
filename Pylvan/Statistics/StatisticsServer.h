#pragma once

#include "Pylvan/Statistics/StatisticsService.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/RPC/Server.h"

class Settings;
class StatisticsCollector;
class TrustedServicePublicKeys;

// Answers "StatisticsService::GetStatistics" with the collector's readable
// listing, but only for a request whose signature was made by a trusted
// statistics-service key over the caller's key followed by this device's key.
// Any other request gets an empty answer, silently; a signature whose key is
// not 32 bytes (the empty signature, say) fails the call with
// "Invalid size byte array for public key". Stateless: the handler runs on
// the RPC pool, several at once, and only reads.
//
// The application object builds it when collectionEnabled(settings) holds,
// with the device's own key, and registers it on the protocol map (expose).
// The collector and the trusted keys must outlive it.
class StatisticsServer : public RPC::Server, public StatisticsService {
    Q_OBJECT
public:
    StatisticsServer(const PeerKey& ownKey, StatisticsCollector& statistics, const TrustedServicePublicKeys& trusted,
                     QObject* parent = nullptr);
    ~StatisticsServer() override;

    // Whether the settings let the device serve its statistics:
    // "StatisticsCollection", true by default.
    static bool collectionEnabled(const Settings& settings);

    // Registers getStatistics as the pool-run handler of GetStatistics; a
    // handler already registered for it stays.
    void expose(RPC::Protocol::Map& map) override;

    StatResponse getStatistics(const PeerKey& remote, const StatRequest& request) const;

private:
    const PeerKey _ownKey;
    StatisticsCollector& _statistics;
    const TrustedServicePublicKeys& _trusted;
};
