#pragma once

#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Networking/RPC/Procedure.h"

#include <QString>

#include <tuple>

namespace RPC {

// The procedures of one service:
//
//   class NameService : public RPC::Service<GetAddress> {};
template <typename... Procedures>
class Service {
    static_assert(sizeof...(Procedures) > 0, "A service has procedures");

public:
    // The service's identifiers, collected once.
    static const ProcedureIds& identifiers()
    {
        static const ProcedureIds ids{Procedures::identifier()...};
        return ids;
    }

    // The text before "::" in the name of the service's first procedure, or
    // "unknown" when the procedure has no name.
    static const QString& name()
    {
        static const QString serviceName = [] {
            using First = std::tuple_element_t<0, std::tuple<Procedures...>>;
            return ServiceInfo::serviceOf(ServiceInfo::nameFor(First::identifierBytes()));
        }();
        return serviceName;
    }
};

} // namespace RPC
