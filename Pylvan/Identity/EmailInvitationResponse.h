#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Model/Signature.h"

// The answer to an e-mail invitation: an outcome code, a message and a
// signature that nothing here makes or checks. Declared and registered only.
#define EMAIL_INVITATION_RESPONSE_FIELDS(F) \
    F(success, qint64)                      \
    F(message, QString)                     \
    F(signature, Signature)                 \
    F(extensions, Set<QByteArray>)

class EmailInvitationResponse : public Record<EmailInvitationResponse> {
    WEMBA_RECORD(EmailInvitationResponse, EMAIL_INVITATION_RESPONSE_FIELDS)

public:
    EmailInvitationResponse(qint64 successValue, const QString& messageValue, const Signature& signatureValue,
                            const Set<QByteArray>& extensionsValue)
    {
        success(successValue);
        message(messageValue);
        signature(signatureValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(EmailInvitationResponse)
