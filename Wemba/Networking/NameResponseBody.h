#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/NameExtension.h"

// The signed part of a name server's answer: the caller's address as the
// server sees it (the text of a URL) and the extensions, which are signed too.
#define NAME_RESPONSE_BODY_FIELDS(F) \
    F(address, QString)              \
    F(extensions, Set<NameExtension>)

class NameResponseBody : public Record<NameResponseBody> {
    WEMBA_RECORD(NameResponseBody, NAME_RESPONSE_BODY_FIELDS)

public:
    NameResponseBody(const QString& addressValue, const Set<NameExtension>& extensionsValue)
    {
        address(addressValue);
        extensions(extensionsValue);
    }
};

Q_DECLARE_METATYPE(NameResponseBody)
