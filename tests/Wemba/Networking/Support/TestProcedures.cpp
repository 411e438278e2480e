#include "TestProcedures.h"

#include "Wemba/Networking/RPC/ProcedureNames.h"

namespace {

const RPC::ProcedureNames names{
    {TestProcedures::EchoJson::identifierBytes(), "TestService::EchoJson"},
    {TestProcedures::None::identifierBytes(), "TestService::None"},
    {TestProcedures::Bytes::identifierBytes(), "TestService::Bytes"},
    {TestProcedures::Notify::identifierBytes(), "TestService::Notify"},
};

} // namespace
