#pragma once

#include "Wemba/Model/ModelObject.h"

// Whom an access-control list invitation is for: a DeviceInvitation, a
// ReferenceInvitation or a WeakInvitation, or none, the untyped empty record
// (the default). Any other record given to it makes it none. A record field
// of this kind is a union with the alternatives in that order, so Bix writes
// them as 1, 2 and 3, and none as 0.
//
// The kind is the record type of the held value; the alternative comes out
// by building its record from the target (DeviceInvitation(target)), which
// gives that record's empty instance for a target of another kind.
class InvitationTarget {
public:
    enum Types { Device = 0, Reference = 1, Weak = 2, None = 3 };

    InvitationTarget() = default;
    // Keep the value when it is one of the alternatives; anything else is none.
    InvitationTarget(const ModelObject& value);
    InvitationTarget(ModelObject&& value);

    operator Types() const { return type(); }
    Types type() const;
    // The Qt type id of the held record (ModelObject::Type for none).
    int typeId() const;
    const ModelObject& value() const { return _value; }

    bool operator==(const InvitationTarget& other) const { return _value == other._value; }
    bool operator!=(const InvitationTarget& other) const { return !(*this == other); }

    // Whether records of this type may be held.
    static bool isAlternative(int typeId);

private:
    ModelObject _value;
};
