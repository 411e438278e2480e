#pragma once

#include "Wemba/Model/PublicKeyObject.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// What an invited party needs to answer an access-control list invitation,
// carried encrypted in the member's encryptedInvitation: the project's name
// (empty for a Facilitator invitation), the inviting user's name (at most 200
// characters), the inviting device's public key and the member's invitation
// private key (the 64 bytes of PrivateKey::key()).
#define ACCESS_CONTROL_LIST_INVITATION_FIELDS(F) \
    F(aclName, QString)                          \
    F(creatorName, QString)                      \
    F(creatorDeviceKey, PublicKeyObject)         \
    F(privateKey, QByteArray)                    \
    F(extensions, Set<QByteArray>)

class AccessControlListInvitation : public Record<AccessControlListInvitation> {
    WEMBA_RECORD(AccessControlListInvitation, ACCESS_CONTROL_LIST_INVITATION_FIELDS)

public:
    AccessControlListInvitation(const QString& aclNameValue, const QString& creatorNameValue,
                                const PublicKeyObject& creatorDeviceKeyValue, const QByteArray& privateKeyValue,
                                const Set<QByteArray>& extensionsValue)
    {
        aclName(aclNameValue);
        creatorName(creatorNameValue);
        creatorDeviceKey(creatorDeviceKeyValue);
        privateKey(privateKeyValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(AccessControlListInvitation)
