#pragma once

#include "Wemba/Model/Identifier.h"
#include "Wemba/Model/PylvanNone.h"
#include "Wemba/Networking/RPC/Procedure.h"
#include "Wemba/Networking/RPC/Service.h"

#include <QByteArray>
#include <QJsonObject>

// Procedures of a service that exists only in the tests, one for each kind
// of payload.
namespace TestProcedures {

inline constexpr Identifier<16> echoJsonId("5d0c2ea8f1b34c6e9a7b2c4d6e8f0a12");
inline constexpr Identifier<16> noneId("a1b2c3d4e5f60718293a4b5c6d7e8f90");
inline constexpr Identifier<16> bytesId("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
inline constexpr Identifier<16> notifyId("33445566778899aabbccddeeff001122");

using EchoJson = RPC::Procedure<QJsonObject, QJsonObject, echoJsonId>;
using None = RPC::Procedure<PylvanNone, PylvanNone, noneId>;
using Bytes = RPC::Procedure<QJsonObject, QByteArray, bytesId>;
using Notify = RPC::Procedure<QJsonObject, void, notifyId>;

class TestService : public RPC::Service<EchoJson, None, Bytes, Notify> {};

} // namespace TestProcedures
