/*
 * Answers every realm lookup with no realm, whatever the key.
 */
#include "NoRealms.h"

std::optional<std::reference_wrapper<Realm::Realm>> NoRealms::realm(const PeerKey&) const
{
    return std::nullopt;
}
