#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// What one device tells another about one project: the project's network
// uuid hash for this pair of devices, every device head the sender knows (its
// own included), a membership that has ended, and extensions. Each extension
// is the Bix form, with type identifier, of one Extension record; readers
// pass over the ones they do not look for. The entirely empty HeadState says
// that the sender is not (yet) in the project.
#define HEAD_STATE_FIELDS(F)                    \
    F(hashedUuid, QByteArray)                   \
    F(deviceHeads, Set<DeviceHead>)             \
    F(terminatedMember, AccessControlListMember) \
    F(extensions, Set<QByteArray>)

class HeadState : public Record<HeadState> {
    WEMBA_RECORD(HeadState, HEAD_STATE_FIELDS)

public:
    // The name of the extension whose value is the Bix form, with type
    // identifier, of the project's PersistentStoragePeers.
    static QString persistentStoragePeersExtension();

    HeadState(const QByteArray& hashedUuidValue, const Set<DeviceHead>& deviceHeadsValue,
              const AccessControlListMember& terminatedMemberValue, const Set<QByteArray>& extensionsValue)
    {
        hashedUuid(hashedUuidValue);
        deviceHeads(deviceHeadsValue);
        terminatedMember(terminatedMemberValue);
        extensions(extensionsValue);
    }

    // The entries of the first "PersistentStoragePeers" extension, walking
    // the extensions in ascending byte order; empty when there is none or
    // its value is not a PersistentStoragePeers record. Elements that are no
    // Extension are passed over. The entries are not validated. Never throws.
    Set<PersistentStoragePeer> persistentStoragePeers() const;
};

Q_DECLARE_METATYPE(HeadState)
