/*
 * Builds the address that names a router and a device behind it, and takes such an address apart
 * again.
 */
#include "Wemba/Networking/Relay/RoutedUrl.h"

#include <QStringList>

namespace Relay {

QUrl routedUrl(const PeerKey& router, const PeerKey& peer)
{
    QUrl url;
    url.setScheme(QStringLiteral("routed"));
    url.setPath(router.encodeBase64() + QLatin1Char('/') + peer.encodeBase64());
    return url;
}

std::optional<std::pair<PeerKey, PeerKey>> parseRoutedUrl(const QUrl& url)
{
    // "/A/B" and "A/B" both give two parts, while "A/B/C" gives three and is refused.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return std::nullopt;
    const std::optional<PeerKey> router = PeerKey::fromBase64(parts[0], std::nothrow);
    const std::optional<PeerKey> peer = PeerKey::fromBase64(parts[1], std::nothrow);
    if (!router || !peer)
        return std::nullopt;
    return std::make_pair(*router, *peer);
}

} // namespace Relay
