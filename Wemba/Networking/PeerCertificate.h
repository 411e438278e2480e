#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

#include <QDateTime>
#include <QSet>
#include <QUrl>

// The signed self-description of a device: its key, the transport URLs at
// which it listens, the serialized protocol filter of the procedures it
// serves (RPC::Protocol::Filter::serialize) and the time it was made. owner,
// jurisdiction and extensions are carried, compared and signed unchanged.
//
// The signature is 96 bytes: the Ed25519 signature, then the 32-byte digest
// squeezed from a sponge seeded with the certificate signing constant that
// absorbed the certificate's Bix document (with type identifier) with an
// empty signature field. Every field is covered.
#define PEER_CERTIFICATE_FIELDS(F)      \
    F(encodedPeerKey, QByteArray)       \
    F(owner, QString)                   \
    F(jurisdiction, QString)            \
    F(freshness, QDateTime)             \
    F(encodedProtocols, QByteArray)     \
    F(encodedAddresses, Set<QString>)   \
    F(extensions, Set<QByteArray>)      \
    F(signature, QByteArray)

class PeerCertificate : public Record<PeerCertificate> {
    WEMBA_RECORD(PeerCertificate, PEER_CERTIFICATE_FIELDS)

public:
    // freshness is kept in UTC.
    PeerCertificate(const QByteArray& encodedPeerKeyValue, const QString& ownerValue,
                    const QString& jurisdictionValue, const QDateTime& freshnessValue,
                    const QByteArray& encodedProtocolsValue, const Set<QString>& encodedAddressesValue,
                    const Set<QByteArray>& extensionsValue, const QByteArray& signatureValue);

    // The key of encodedPeerKey. Throws RuntimeException "Invalid size byte
    // array for public key" unless it has 32 bytes.
    PeerKey peerKey() const;

    // encodedAddresses parsed in tolerant mode; strings that parse to the same
    // URL give one entry.
    QSet<QUrl> addresses() const;

    // Signs in place with the key, which must belong to encodedPeerKey for
    // verify() to pass. Every other field must hold its final value. Throws
    // what PrivateKey::sign throws, leaving the signature empty.
    void sign(const PrivateKey& key);

    // True when the certificate is well formed and its signature opens under
    // its own key. A malformed certificate logs the reason at Error; a wrong
    // signature logs nothing. Never throws.
    bool verify() const;

    // The sponge that signing and verification squeeze the signed digest from.
    // Its state stays open for its life: it lives within one call.
    static Sponge digest(const PeerCertificate& unsignedCertificate);
};

Q_DECLARE_METATYPE(PeerCertificate)
