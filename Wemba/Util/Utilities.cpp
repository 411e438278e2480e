/*
 * Helpers for base64url text, rounding, compact JSON text and keyed hashing. The JSON object and
 * array overloads wrap their value in a document and share the document overload. The two-argument
 * SipHash takes its key from processHashKey(), which initialises libsodium on first use, and calls
 * the three-argument one, which does no initialising itself.
 */
#include "Utilities.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sodium.h>

QString toBase64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray fromBase64Url(const QString& text)
{
    return QByteArray::fromBase64(text.toLatin1(),
                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

size_t floor(const size_t& value, const size_t& multiple)
{
    if (multiple == 0)
        throw RuntimeException("Floor: argument multiple should not be zero.", {}, HERE);
    // For value 13 and multiple 5 the remainder is 3, giving 10.
    return value - value % multiple;
}

size_t ceil(const size_t& value, const size_t& multiple)
{
    if (multiple == 0)
        throw RuntimeException("Ceil: argument multiple should not be zero.", {}, HERE);
    const size_t rest = value % multiple;
    // For 13 and 5 this gives 13 + 5 - 3 = 15; without the zero case, 10 would become 15.
    return rest == 0 ? value : value + multiple - rest;
}

bool isPowerOfTwo(size_t n)
{
    // 8 & 7 is 0, while 12 & 11 leaves 8.
    return (n & (n - 1)) == 0;
}

void byteArrayToInteger_helper(unsigned size, unsigned required)
{
    // byteArrayToInteger relies on this throw to keep its memcpy inside the array; longer arrays
    // pass.
    if (size < required)
        throw RuntimeException("QByteArray is too small for this type of integer", {{"size", QString::number(size)}},
                               HERE);
}

char* toString(const QJsonDocument& document)
{
    // The JSON bytes are a temporary that dies with this statement, so the text has to be copied.
    return qstrdup(document.toJson(QJsonDocument::Compact).constData());
}

char* toString(const QJsonObject& object)
{
    return toString(QJsonDocument(object));
}

char* toString(const QJsonArray& array)
{
    return toString(QJsonDocument(array));
}

namespace {

const unsigned char* processHashKey()
{
    // Made once, even when several threads ask at the same time.
    static const unsigned char* key = [] {
        // A repeated sodium_init() returns 1, so only negative values mean failure. A throw leaves
        // the static unset, and the next call tries again.
        if (sodium_init() < 0)
            throw RuntimeException("Hashing failed?", {}, HERE);
        auto* bytes = new unsigned char[crypto_shorthash_KEYBYTES];
        crypto_shorthash_keygen(bytes);
        return bytes;
    }();
    return key;
}

} // namespace

quint64 SipHash(const void* data, size_t length, const unsigned char* key)
{
    static_assert(crypto_shorthash_BYTES == sizeof(quint64), "SipHash-2-4 gives 8 bytes");
    unsigned char out[crypto_shorthash_BYTES];
    if (crypto_shorthash(out, static_cast<const unsigned char*>(data), length, key) != 0)
        throw RuntimeException("Hashing failed?", {}, HERE);
    quint64 value;
    // The bytes are taken in the machine's own order, so the number depends on its endianness.
    std::memcpy(&value, out, sizeof(value));
    return value;
}

quint64 SipHash(const void* data, size_t length)
{
    return SipHash(data, length, processHashKey());
}
