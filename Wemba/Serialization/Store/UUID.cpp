#include "Wemba/Serialization/Store/UUID.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QJsonValue>

#include <sodium.h>

namespace Store {

UUID::UUID(const QByteArray& bytes) : _bytes(bytes)
{
    if (_bytes.size() != size)
        throw RuntimeException("Invalid uuid size", {}, HERE);
}

UUID UUID::generate()
{
    if (sodium_init() < 0)
        throw RuntimeException("Failed to initialise the random source", {}, HERE);
    QByteArray bytes(size, '\0');
    randombytes_buf(bytes.data(), size_t(size));
    return UUID(bytes);
}

UUID UUID::fromJson(const QJsonObject& config)
{
    if (!config.contains(QStringLiteral("uuid")))
        throw RuntimeException("Store ID is not present", {}, HERE);
    const QString text = config.value(QStringLiteral("uuid")).toString();
    return UUID(QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding));
}

QString UUID::toString() const
{
    return QString::fromLatin1(_bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace Store
