#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <cstddef>
#include <cstring>

class QJsonArray;
class QJsonDocument;
class QJsonObject;

// Base64url text of the bytes, without trailing "=".
QString toBase64Url(const QByteArray& bytes);
// The bytes of base64url text. Trailing "=" are accepted; characters outside
// the alphabet are skipped, so this never fails.
QByteArray fromBase64Url(const QString& text);

// The value rounded down to a multiple; throws RuntimeException for multiple 0.
size_t floor(const size_t& value, const size_t& multiple);
// The value rounded up to a multiple; throws RuntimeException for multiple 0.
size_t ceil(const size_t& value, const size_t& multiple);
// True when n and n - 1 share no bit (so 0 counts as a power of two).
bool isPowerOfTwo(size_t n);

// Throws RuntimeException "QByteArray is too small for this type of integer"
// when size < required.
void byteArrayToInteger_helper(unsigned size, unsigned required);

// The first sizeof(T) bytes of the array as a big-endian number.
template <typename T>
T byteArrayToInteger(const QByteArray& bytes)
{
    byteArrayToInteger_helper(static_cast<unsigned>(bytes.size()), static_cast<unsigned>(sizeof(T)));
    T value;
    std::memcpy(&value, bytes.constData(), sizeof(T));
    return qFromBigEndian(value);
}

// A new copy of the compact JSON text; the caller frees it with delete[].
char* toString(const QJsonDocument& document);
char* toString(const QJsonObject& object);
char* toString(const QJsonArray& array);

// SipHash-2-4 of the bytes under a key made once per process at random, so a
// value is only meaningful within one run. For hash tables.
quint64 SipHash(const void* data, size_t length);
// The same under the given 16-byte key.
quint64 SipHash(const void* data, size_t length, const unsigned char* key);
