/*
 * Wraps one of three invitation records as a generic object and tells them apart by runtime type
 * id. The constructors leave _value untouched for any other type.
 */
#include "Pylvan/Access/InvitationTarget.h"

#include "Pylvan/Access/DeviceInvitation.h"
#include "Pylvan/Access/ReferenceInvitation.h"
#include "Pylvan/Access/WeakInvitation.h"

InvitationTarget::InvitationTarget(const ModelObject& value)
{
    if (isAlternative(value.constData()->typeId()))
        _value = value;
}

InvitationTarget::InvitationTarget(ModelObject&& value)
{
    // The type id is read before the move empties value.
    if (isAlternative(value.constData()->typeId()))
        _value = std::move(value);
}

bool InvitationTarget::isAlternative(int typeId)
{
    // A further kind must be added here and in type(), or the constructors drop it.
    return typeId == DeviceInvitation::Type || typeId == ReferenceInvitation::Type || typeId == WeakInvitation::Type;
}

int InvitationTarget::typeId() const
{
    return _value.constData()->typeId();
}

InvitationTarget::Types InvitationTarget::type() const
{
    const int id = typeId();
    if (id == DeviceInvitation::Type)
        return Device;
    if (id == ReferenceInvitation::Type)
        return Reference;
    if (id == WeakInvitation::Type)
        return Weak;
    return None;
}
