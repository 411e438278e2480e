/*
 * Pairs the identifier of each test procedure with a readable name, in one constant local to these
 * definitions.
 */
#include "TestProcedures.h"

#include "Wemba/Networking/ServiceInfo.h"

namespace {

const ServiceInfo names{
    {TestProcedures::EchoJson::identifierBytes(), "TestService::EchoJson"},
    {TestProcedures::None::identifierBytes(), "TestService::None"},
    {TestProcedures::Bytes::identifierBytes(), "TestService::Bytes"},
    {TestProcedures::Notify::identifierBytes(), "TestService::Notify"},
};

} // namespace
