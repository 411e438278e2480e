#pragma once

#include "Pylvan/Realm/Realm.h"
#include "Wemba/Cryptography/PeerKey.h"

#include <functional>
#include <optional>

namespace Realm {

// The realms of this device as projects see them: a realm looked up by its
// server peer key. The project database hands it to every project descriptor,
// which finds its project's realm through it.
class DatabaseInterface {
public:
    virtual ~DatabaseInterface() = default;

    // The registered realm of that server peer key; none when the key names
    // no registered realm. The realm lives as long as the database holds it.
    virtual std::optional<std::reference_wrapper<Realm>> realm(const PeerKey& peerKey) const = 0;
};

} // namespace Realm
