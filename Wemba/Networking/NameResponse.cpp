/*
 * Signs answers and checks them; create() and isValid() both take the covered bytes from
 * signedBytes(), so the two sides agree only while its form stays the same.
 */
#include "Wemba/Networking/NameResponse.h"

#include "Wemba/Serialization/ModelToBix.h"

WEMBA_RECORD_DEFINE(NameResponse, "ca8ca7b2e8c72e6c4dbca5b10f2d547d")

NameResponse NameResponse::create(const QUrl& address, const PrivateKey& key)
{
    const NameResponseBody body(address.toString(), Set<NameExtension>());
    return NameResponse(body, key.signDetached(signedBytes(body)).toQByteArray());
}

QByteArray NameResponse::signedBytes(const NameResponseBody& body)
{
    return ModelToBix::convert(body, true);
}

bool NameResponse::isValid(const Set<PublicKey>& trustedKeys) const
{
    if (trustedKeys.isEmpty())
        return false;
    // Encoded once from the body, then reused for the keys tried.
    const QByteArray bytes = signedBytes(body());
    const QByteArray signatureBytes = signature();
    for (const PublicKey& key : trustedKeys) {
        if (key.verify(bytes, signatureBytes))
            return true;
    }
    return false;
}
