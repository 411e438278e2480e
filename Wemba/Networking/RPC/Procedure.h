#pragma once

#include "Wemba/Model/Identifier.h"
#include "Wemba/Model/ModelObject.h"

#include <QByteArray>
#include <QJsonObject>

#include <array>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>

namespace RPC {

namespace Protocol {
// The width of every procedure identifier.
constexpr int identifierBytes = 16;
} // namespace Protocol

// A procedure identifier, in wire order; sets order them byte by byte.
using ProcedureId = std::array<unsigned char, Protocol::identifierBytes>;
using ProcedureIds = std::set<ProcedureId>;

inline ProcedureId procedureId(const ::Identifier<Protocol::identifierBytes>& identifier)
{
    ProcedureId id{};
    for (int i = 0; i < Protocol::identifierBytes; ++i)
        id[std::size_t(i)] = static_cast<unsigned char>(identifier.data()[i]);
    return id;
}

// The identifier of 16 bytes; empty for any other length.
inline std::optional<ProcedureId> procedureId(const QByteArray& bytes)
{
    if (bytes.size() != Protocol::identifierBytes)
        return std::nullopt;
    ProcedureId id{};
    for (int i = 0; i < Protocol::identifierBytes; ++i)
        id[std::size_t(i)] = static_cast<unsigned char>(bytes[i]);
    return id;
}

inline QByteArray toByteArray(const ProcedureId& id)
{
    return QByteArray(reinterpret_cast<const char*>(id.data()), int(id.size()));
}

// True for the std::tuple requests of Procedure.
template <typename T>
struct IsTupleRequest : std::false_type {};
template <typename... T>
struct IsTupleRequest<std::tuple<T...>> : std::true_type {};

// The declaration of one procedure: its request and response types and its
// identifier (a static Identifier<16> constant):
//
//   inline constexpr Identifier<16> getAddressId("e6b0cc7e3ee0d4df50c5f411a06e38e7");
//   using GetAddress = RPC::Procedure<NameRequest, NameResponse, getAddressId>;
//
// Requests are records, QJsonObject or a std::tuple of values that
// Serialization::For writes (its elements one after the other, byte arrays
// with their length, without any header); responses are records, QJsonObject,
// QByteArray or void.
template <typename Request, typename Response, const ::Identifier<Protocol::identifierBytes>& Id>
struct Procedure {
    static_assert(std::is_base_of<ModelObject, Request>::value || std::is_same<Request, QJsonObject>::value ||
                      IsTupleRequest<Request>::value,
                  "A request is a record, a QJsonObject or a tuple");
    static_assert(std::is_base_of<ModelObject, Response>::value || std::is_same<Response, QJsonObject>::value ||
                      std::is_same<Response, QByteArray>::value || std::is_void<Response>::value,
                  "A response is a record, a QJsonObject, a QByteArray or void");

    using RequestType = Request;
    using ResponseType = Response;

    static ProcedureId identifier() { return procedureId(Id); }

    // The identifier's bytes, made once per process.
    static const QByteArray& identifierBytes()
    {
        static const QByteArray bytes(Id.data(), Protocol::identifierBytes);
        return bytes;
    }
};

} // namespace RPC
