#pragma once

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <QDateTime>

// A device's signature over bytes (or a record's Bix form) with the moment of
// signing. The signed digest covers the data and the UTC timestamp's text, so
// the timestamp must come back from storage in UTC with its milliseconds.
#define SIGNATURE_FIELDS(F)         \
    F(timestamp, QDateTime)         \
    F(publicKey, QByteArray)        \
    F(signature, QByteArray)        \
    F(extensions, Set<QByteArray>)

class Signature : public Record<Signature> {
    WEMBA_RECORD(Signature, SIGNATURE_FIELDS)

public:
    Signature(const QDateTime& timestampValue, const QByteArray& publicKeyValue, const QByteArray& signatureValue,
              const Set<QByteArray>& extensionsValue)
    {
        timestamp(timestampValue);
        publicKey(publicKeyValue);
        signature(signatureValue);
        extensions(extensionsValue);
    }

    // Signs the bytes now, in UTC. Throws what PrivateKey::sign throws.
    static Signature sign(const QByteArray& data, const PrivateKey& key);
    // The signature over the record's Bix form with its type identifier.
    static Signature sign(const ModelObject& record, const PrivateKey& key);
    // Never throws: false for the empty signature, a malformed key (logged) or a wrong signature.
    bool verify(const QByteArray& data) const;
    bool verify(const ModelObject& record) const;

    // The text of a signing time that enters the digest: "yyyy-MM-dd HH:mm:ss.zzz t"
    // in the C locale, for example "2024-03-05 14:07:09.042 UTC".
    static QString timestampText(const QDateTime& timestamp);
    // The sponge of a signature: the signing constant as seed, the data, the timestamp text.
    static Sponge digest(const QByteArray& data, const QDateTime& timestamp);
};

Q_DECLARE_METATYPE(Signature)
