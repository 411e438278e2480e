/*
 * Gives the raw key bytes and address texts typed accessors, which convert on every call. A key of
 * the wrong length therefore surfaces when peer() is read, not when the raw field is set.
 */
#include "Wemba/Networking/PunchingRequest.h"

#include "Wemba/Networking/UrlTexts.h"

WEMBA_RECORD_DEFINE(PunchingRequest, "ded4bfa9cb855efab222695e4acf2538")

PeerKey PunchingRequest::peer() const
{
    return PeerKey(PublicKey::from(encodedPeer()));
}

PunchingRequest& PunchingRequest::peer(const PeerKey& key)
{
    encodedPeer(key.encode());
    return *this;
}

Set<QUrl> PunchingRequest::localAddresses() const
{
    return UrlTexts::parse(encodedLocalAddresses());
}

PunchingRequest& PunchingRequest::localAddresses(const Set<QUrl>& addresses)
{
    encodedLocalAddresses(UrlTexts::format(addresses));
    return *this;
}
