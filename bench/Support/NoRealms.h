// A device that belongs to no realm, for benchmarks that make projects.
#pragma once

#include "Pylvan/Realm/DatabaseInterface.h"

#include <optional>

namespace BenchSupport {

class NoRealms : public Realm::DatabaseInterface {
public:
    std::optional<std::reference_wrapper<Realm::Realm>> realm(const PeerKey&) const override { return std::nullopt; }
};

} // namespace BenchSupport
