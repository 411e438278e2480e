#pragma once

#include "Pylvan/Access/AccessControlListMember.h"
#include "Wemba/Model/Record.h"
#include "Wemba/Model/Set.h"

// A project's access-control list: its uuid (the project's uuid, derived from
// the member that created it) and every member record ever added, ended and
// rejected ones included. Bix writes both sets sorted, so equal lists give
// equal bytes.
#define ACCESS_CONTROL_LIST_FIELDS(F)             \
    F(uuid, QByteArray)                           \
    F(members, Set<AccessControlListMember>)      \
    F(extensions, Set<QByteArray>)

class AccessControlList : public Record<AccessControlList> {
    WEMBA_RECORD(AccessControlList, ACCESS_CONTROL_LIST_FIELDS)

public:
    AccessControlList(const QByteArray& uuidValue, const Set<AccessControlListMember>& membersValue,
                      const Set<QByteArray>& extensionsValue)
    {
        uuid(uuidValue);
        members(membersValue);
        extensions(extensionsValue);
    }

    // Whether the list holds: a 16-byte uuid, at least one member, every
    // member valid and of this list, one member per invitation key, exactly
    // one creator (invited by its own invitation key), an Administrator
    // whose derived uuid is the list's; every member invited by an
    // Administrator through a chain that reaches the creator, and every end
    // signature made by the member itself or an Administrator. The first
    // failure is logged at Error. Never throws.
    bool isValid() const;
};

Q_DECLARE_METATYPE(AccessControlList)
