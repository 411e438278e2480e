#include "Wemba/Model/SimpleHash.h"

#include "Wemba/Logging/RuntimeException.h"

#include <sodium.h>

namespace {

// SipHash-2-4 under a key drawn once per process.
quint64 keyedHash(const void* data, size_t length)
{
    static const QByteArray key = [] {
        if (sodium_init() < 0)
            throw RuntimeException("Hashing failed?", {}, HERE);
        QByteArray k(crypto_shorthash_KEYBYTES, '\0');
        crypto_shorthash_keygen(reinterpret_cast<unsigned char*>(k.data()));
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    if (crypto_shorthash(out, static_cast<const unsigned char*>(data), length,
                         reinterpret_cast<const unsigned char*>(key.constData()))
        != 0)
        throw RuntimeException("Hashing failed?", {}, HERE);
    quint64 result;
    memcpy(&result, out, sizeof result);
    return result;
}

} // namespace

void SimpleHash::feed(const QByteArray& value)
{
    feedRaw(value.isEmpty() ? 0x2252d573a0c232eULL : keyedHash(value.constData(), value.size()));
}

void SimpleHash::feed(const QString& value)
{
    feedRaw(value.isEmpty() ? 0x43314f26581b162aULL
                            : keyedHash(value.constData(), size_t(value.size()) * sizeof(QChar)));
}

void SimpleHash::feed(const QDateTime& value)
{
    if (!value.isValid())
        feedRaw(InvalidDateTime);
    else
        feed(static_cast<qint64>(value.toMSecsSinceEpoch()));
}

void SimpleHash::feed(const ModelObject& record)
{
    feedRaw(record.constData()->simpleHash(_visited));
}
