#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

class TrustedServicePublicKeys;

// An e-mail address that a service vouches for, bound to a device key.
// Nothing in this system checks such a vouching: no address counts as
// verified.
#define VERIFIED_EMAIL_ADDRESS_FIELDS(F) \
    F(emailAddress, QString)             \
    F(devicePublicKey, QByteArray)       \
    F(signature, Signature)              \
    F(extensions, Set<QByteArray>)

class VerifiedEmailAddress : public Record<VerifiedEmailAddress> {
    WEMBA_RECORD(VerifiedEmailAddress, VERIFIED_EMAIL_ADDRESS_FIELDS)

public:
    VerifiedEmailAddress(const QString& emailAddressValue, const QByteArray& devicePublicKeyValue,
                         const Signature& signatureValue, const Set<QByteArray>& extensionsValue)
    {
        emailAddress(emailAddressValue);
        devicePublicKey(devicePublicKeyValue);
        signature(signatureValue);
        extensions(extensionsValue);
    }

    // False for every address.
    bool valid(const PeerKey& device, const TrustedServicePublicKeys& keys) const;
};

Q_DECLARE_METATYPE(VerifiedEmailAddress)
