/*
 * Converts between the record's raw bytes and texts and typed keys and URLs. Nothing typed is
 * cached: getters parse on each call, and setters overwrite the raw field and return the record
 * for chaining.
 */
#include "Wemba/Networking/PunchedRequest.h"

#include "Wemba/Networking/UrlTexts.h"

WEMBA_RECORD_DEFINE(PunchedRequest, "5e1f71e17ff82996a76b758b64b119f9")

PeerKey PunchedRequest::peer() const
{
    return PeerKey(PublicKey::from(encodedPeer()));
}

PunchedRequest& PunchedRequest::peer(const PeerKey& key)
{
    encodedPeer(key.encode());
    return *this;
}

Set<QUrl> PunchedRequest::remoteAddresses() const
{
    return UrlTexts::parse(encodedRemoteAddresses());
}

PunchedRequest& PunchedRequest::remoteAddresses(const Set<QUrl>& addresses)
{
    encodedRemoteAddresses(UrlTexts::format(addresses));
    return *this;
}
