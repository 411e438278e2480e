#pragma once

// Identities signed at a chosen moment, as a device with a wrong or an old
// clock signs them.

#include "Pylvan/Identity/Identity.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QDateTime>

namespace IdentityFixture {

// The identity signed by the key as Identity::sign signs it, but at the
// given time (UTC).
inline Identity signedAt(Identity identity, const PrivateKey& key, const QDateTime& time)
{
    const QDateTime utc = time.toUTC();
    identity.signature(Signature());
    const QByteArray data = ModelToBix::convert(identity, true);
    identity.signature(
        Signature(utc, key.publicKey().encode(), key.sign(Signature::digest(data, utc)).toQByteArray(), {}));
    return identity;
}

// A valid Device identity of the name, signed now.
inline Identity deviceIdentity(const QString& name, const PrivateKey& key)
{
    Identity identity;
    identity.type(IdentityType::Device);
    identity.name(name);
    identity.sign(key);
    return identity;
}

} // namespace IdentityFixture
