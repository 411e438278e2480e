/*
 * Translates the response's address texts to and from URLs at each access.
 */
#include "Wemba/Networking/PunchingResponse.h"

#include "Wemba/Networking/UrlTexts.h"

WEMBA_RECORD_DEFINE(PunchingResponse, "8a6326ce0b4e5644b6dca86265409b92")

QUrl PunchingResponse::localAddress() const
{
    // A single address is parsed here directly, without UrlTexts; an empty text gives an empty
    // QUrl rather than an error.
    return QUrl(encodedLocalAddress(), QUrl::TolerantMode);
}

PunchingResponse& PunchingResponse::localAddress(const QUrl& address)
{
    encodedLocalAddress(address.toString());
    return *this;
}

Set<QUrl> PunchingResponse::remoteAddresses() const
{
    return UrlTexts::parse(encodedRemoteAddresses());
}

PunchingResponse& PunchingResponse::remoteAddresses(const Set<QUrl>& addresses)
{
    encodedRemoteAddresses(UrlTexts::format(addresses));
    return *this;
}
