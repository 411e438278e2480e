#pragma once

#include "Pylvan/Access/InvitationTarget.h"
#include "Wemba/Model/PublicKeyObject.h"
#include "Wemba/Model/Record.h"

// An invitation for one device, named by its 32-byte public key. That device
// reads the encrypted invitation and must sign its acceptance itself.
#define DEVICE_INVITATION_FIELDS(F) F(devicePublicKey, PublicKeyObject)

class DeviceInvitation : public Record<DeviceInvitation> {
    WEMBA_RECORD(DeviceInvitation, DEVICE_INVITATION_FIELDS)

public:
    explicit DeviceInvitation(const PublicKeyObject& devicePublicKeyValue) { devicePublicKey(devicePublicKeyValue); }
    // The target's value when it is a DeviceInvitation, else the empty record.
    explicit DeviceInvitation(const InvitationTarget& target);
};

Q_DECLARE_METATYPE(DeviceInvitation)
