#pragma once

#include "Pylvan/Sync/SynchronizationService.h"

#include <QString>

// "SynchronizationService2": the fourteen, PushProjectInvitation and
// GetValue. Its first procedure belongs to "SynchronizationService", so it
// carries a name of its own: a peer's answer is remembered per service name,
// and the two sets must not share one.
class SynchronizationService2 : public SynchronizationService {
public:
    using PushProjectInvitation = SynchronizationProcedures::PushProjectInvitation;
    using GetValue = SynchronizationProcedures::GetValue;

    // The sixteen identifiers, collected once.
    static const RPC::ProcedureIds& identifiers() { return SynchronizationProcedures::Service2::identifiers(); }
    static const QString& name()
    {
        static const QString serviceName = QStringLiteral("SynchronizationService2");
        return serviceName;
    }
};
