#pragma once

#include "Pylvan/Identity/IdentityType.h"
#include "Pylvan/Identity/VerifiedEmailAddress.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

class AccessControl;
class TrustedServicePublicKeys;

// The signed description of a device or a group: a display name, a
// description, an avatar key, an e-mail address, addresses vouched for by a
// service and open-ended extensions (each the Bix form, type identifier
// first, of one Extension record). The signature covers every other field;
// the setters leave it untouched, so a changed identity stays invalid until
// it is signed again.
#define IDENTITY_FIELDS(F)                                        \
    F(aclUuid, QByteArray)                                        \
    F(type, IdentityType)                                         \
    F(name, QString)                                              \
    F(description, QString)                                       \
    F(avatarKey, QByteArray)                                      \
    F(emailAddress, QString)                                      \
    F(verifiedEmailAddresses, List<VerifiedEmailAddress>)         \
    F(extensions, Set<QByteArray>)                                \
    F(signature, Signature)

class Identity : public Record<Identity> {
    WEMBA_RECORD(Identity, IDENTITY_FIELDS)

public:
    // Limits of a valid identity, in UTF-16 code units and entries.
    static constexpr int maximumNameLength = 100;
    static constexpr int maximumDescriptionLength = 300;
    static constexpr int maximumEmailAddressLength = 100;
    static constexpr int maximumVerifiedEmailAddresses = 10;
    // The name of the phone number extension.
    static const QString phoneNumberExtension;

    Identity(const QByteArray& aclUuidValue, IdentityType typeValue, const QString& nameValue,
             const QString& descriptionValue, const QByteArray& avatarKeyValue, const QString& emailAddressValue,
             const List<VerifiedEmailAddress>& verifiedEmailAddressesValue, const Set<QByteArray>& extensionsValue,
             const Signature& signatureValue)
    {
        aclUuid(aclUuidValue);
        type(typeValue);
        name(nameValue);
        description(descriptionValue);
        avatarKey(avatarKeyValue);
        emailAddress(emailAddressValue);
        verifiedEmailAddresses(verifiedEmailAddressesValue);
        extensions(extensionsValue);
        signature(signatureValue);
    }

    // The list uuid when set, else the signer's 32-byte public key; empty
    // for an identity with neither.
    QByteArray uuid() const;

    // Signs every other field now with the key and replaces the signature.
    void sign(const PrivateKey& key);

    // Whether the signature verifies and the name, description, e-mail
    // address, verified addresses and signing time are acceptable. The first
    // refusal is logged at Error. Never throws.
    bool valid() const;
    // valid(), belongs to this list and was signed by a device whose member
    // record in the list is an accepted Administrator.
    bool valid(const AccessControl& list) const;

    // False for every identity: no vouching is checked by this system.
    bool hasVerifiedEmailAddress(const TrustedServicePublicKeys& keys) const;

    void setExtensions(const Set<Extension>& extensionSet);
    // The entries that decode as Extension records; the others are skipped
    // with a Bug line.
    Set<Extension> decodedExtensions() const;
    // The value of the "phoneNumber" extension, or a null text.
    QString phoneNumber() const;
    // Makes the number the one "phoneNumber" extension; entries that do not
    // decode are dropped.
    void setPhoneNumber(const QString& phoneNumber);
};

Q_DECLARE_METATYPE(Identity)
