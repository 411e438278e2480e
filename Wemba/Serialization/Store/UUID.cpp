/*
 * Makes store identifiers from given bytes, random bytes or base64url text, all through the one
 * constructor that checks the length.
 */
#include "Wemba/Serialization/Store/UUID.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonValue>

namespace Store {

UUID::UUID(const QByteArray& bytes) : _bytes(bytes)
{
    if (_bytes.size() != size)
        throw RuntimeException("Invalid uuid size", {}, HERE);
}

UUID UUID::generate()
{
    return UUID(EntropyPool::randomBytes(size));
}

UUID UUID::fromJson(const QJsonObject& config)
{
    // Checked first because reading a missing key would only give an empty string and hide the
    // cause.
    if (!config.contains(QStringLiteral("uuid")))
        throw RuntimeException("Store ID is not present", {}, HERE);
    const QString text = config.value(QStringLiteral("uuid")).toString();
    return UUID(fromBase64Url(text));
}

QString UUID::toString() const
{
    return toBase64Url(_bytes);
}

} // namespace Store
