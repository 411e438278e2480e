#pragma once

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Identity/VerifiedEmailAddress.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// An invitation to be delivered by e-mail: who invites whom, with the
// invitation and its private key. Declared and registered only; nothing
// builds, sends or reads it.
#define EMAIL_INVITATION_REQUEST_FIELDS(F)                  \
    F(inviterName, QString)                                 \
    F(inviterEmailAddress, QString)                         \
    F(inviterVerifiedEmailAddress, VerifiedEmailAddress)    \
    F(inviterHeadline, QString)                             \
    F(inviteeName, QString)                                 \
    F(inviteeEmailAddress, QString)                         \
    F(peerHints, QByteArray)                                \
    F(invitationType, QString)                              \
    F(unencryptedInvitation, UnencryptedInvitation)         \
    F(extensions, Set<QByteArray>)

class EmailInvitationRequest : public Record<EmailInvitationRequest> {
    WEMBA_RECORD(EmailInvitationRequest, EMAIL_INVITATION_REQUEST_FIELDS)

public:
    EmailInvitationRequest(const QString& inviterNameValue, const QString& inviterEmailAddressValue,
                           const VerifiedEmailAddress& inviterVerifiedEmailAddressValue,
                           const QString& inviterHeadlineValue, const QString& inviteeNameValue,
                           const QString& inviteeEmailAddressValue, const QByteArray& peerHintsValue,
                           const QString& invitationTypeValue,
                           const UnencryptedInvitation& unencryptedInvitationValue,
                           const Set<QByteArray>& extensionsValue)
    {
        inviterName(inviterNameValue);
        inviterEmailAddress(inviterEmailAddressValue);
        inviterVerifiedEmailAddress(inviterVerifiedEmailAddressValue);
        inviterHeadline(inviterHeadlineValue);
        inviteeName(inviteeNameValue);
        inviteeEmailAddress(inviteeEmailAddressValue);
        peerHints(peerHintsValue);
        invitationType(invitationTypeValue);
        unencryptedInvitation(unencryptedInvitationValue);
        extensions(extensionsValue);
    }

    // False, with a failed-invariant line, for the empty request and for one
    // whose embedded member is no longer Invited; true otherwise. No other
    // field is looked at. Never throws.
    bool isValid() const;
};

Q_DECLARE_METATYPE(EmailInvitationRequest)
