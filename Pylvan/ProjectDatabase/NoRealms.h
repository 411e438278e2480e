#pragma once

#include "Pylvan/Realm/DatabaseInterface.h"

// The realm database of a daemon that has none yet: it knows no realm, so
// every project is loaded as a project without a realm.
class NoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey& peerKey) const override;
};
