#pragma once

#include "Pylvan/Access/InvitationTarget.h"
#include "Wemba/Model/Record.h"

// An invitation addressed by text (an e-mail address when sent by e-mail),
// bound to no device: whichever device obtains the invitation private key may
// accept it and becomes the member's device. A valid member's addressee has
// at most 200 characters.
#define WEAK_INVITATION_FIELDS(F) F(addressee, QString)

class WeakInvitation : public Record<WeakInvitation> {
    WEMBA_RECORD(WeakInvitation, WEAK_INVITATION_FIELDS)

public:
    explicit WeakInvitation(const QString& addresseeValue) { addressee(addresseeValue); }
    // The target's value when it is a WeakInvitation, else the empty record.
    explicit WeakInvitation(const InvitationTarget& target);
};

Q_DECLARE_METATYPE(WeakInvitation)
