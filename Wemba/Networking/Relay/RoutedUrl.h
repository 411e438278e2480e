#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QUrl>

#include <optional>
#include <utility>

namespace Relay {

// The address of a device behind a router: scheme "routed", path
// base64url(router) "/" base64url(peer).
QUrl routedUrl(const PeerKey& router, const PeerKey& peer);

// The router and the peer of a routed address: its fully decoded path split at
// "/" with empty parts dropped must be exactly two keys. The scheme is not
// checked.
std::optional<std::pair<PeerKey, PeerKey>> parseRoutedUrl(const QUrl& url);

} // namespace Relay
