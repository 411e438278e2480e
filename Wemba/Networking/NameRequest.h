#pragma once

#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/NameExtension.h"

// The request of NameService::GetAddress: which address does the name server
// see this device calling from? Sent with no extensions.
#define NAME_REQUEST_FIELDS(F) F(extensions, Set<NameExtension>)

class NameRequest : public Record<NameRequest> {
    WEMBA_RECORD(NameRequest, NAME_REQUEST_FIELDS)

public:
    explicit NameRequest(const Set<NameExtension>& extensionsValue) { extensions(extensionsValue); }
};

Q_DECLARE_METATYPE(NameRequest)
