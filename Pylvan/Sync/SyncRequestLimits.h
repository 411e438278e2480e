#pragma once

#include "Pylvan/Sync/EstimateDifferenceRequest.h"
#include "Pylvan/Sync/GetValueRequest.h"
#include "Pylvan/Sync/GetValuesRequest.h"
#include "Pylvan/Sync/ListKeysByPrefixRequest.h"
#include "Pylvan/Sync/ListKeysRequest.h"
#include "Pylvan/Model/DeltaIterator.h"
#include "Wemba/Networking/RPC/Payload.h"

#include <QByteArray>

#include <optional>
#include <tuple>
#include <type_traits>

// What an honest device sends in the requests of the store procedures
// ("ListKeys", "EstimateDifference", "ListKeysByPrefix", "GetValues",
// "GetValue", "DeltaIterate"), and the reading of a request in two steps:
// first the name of its project from a bounded prefix of the bytes, then,
// once the caller is known to be a member, the whole request within bounds.
//
// Every request of these procedures starts with the project's name: the
// network uuid hash (a record's first field: the record header, then a
// length-prefixed byte array) or, for "GetValue", the bare uuid (a tuple's
// first element, length-prefixed). projectName reads at most
// maxProjectNamePrefix bytes to find it.
//
// The bounds, each from what the asking side of this system sends:
//   project name        32 bytes (hash) or 16 bytes (uuid); 64 accepted
//   keys                32 bytes, or empty for the first "ListKeys" page
//   storage domains     "metadata" or "content"; 64 bytes accepted
//   prefixes            at most one per bucket of the largest invertible
//                       Bloom filter a peer sends (15000 for 10000 keys)
//   difference estimator exactly the serialized estimator, 25920 bytes
//   key offsets         at most 30 a "GetValues" request
//   version and iterator ids  64 bytes accepted (32 and 16 sent)
// and each request's bytes by the sum of its fields' bounds.
//
//   std::optional<QByteArray> name = SyncRequestLimits::projectName(bytes, false);
//   if (!name) throw ...;               // not even the name reads
//   if (!member(remote, *name)) answer(SyncRequestLimits::nameOnly<ListKeysRequest>(*name));
//   const ListKeysRequest request = SyncRequestLimits::decode<ListKeysRequest>(bytes); // throws past a bound
class SyncRequestLimits {
public:
    static constexpr int maxProjectNameBytes = 64;
    static constexpr int maxKeyBytes = 32;
    static constexpr int maxDomainBytes = 64;
    static constexpr int maxIdBytes = 64;
    static constexpr int maxPrefixes = 15000;
    static constexpr int estimatorBytes = 25920;
    static constexpr int maxKeyOffsets = 30;
    // The bytes read to find the project's name: a record header, a length
    // and the longest accepted name.
    static constexpr int maxProjectNamePrefix = 10 + 10 + maxProjectNameBytes;

    // The project name at the start of a request (a tuple's first element
    // when tuple is set, else a record's first field), reading no more than
    // maxProjectNamePrefix bytes. The empty name (no project has it) when it
    // is longer than maxProjectNameBytes, and for a record whose first field
    // does not read (the decoder reads such a record with empty fields).
    // Nothing when the decoder refuses the bytes whatever follows: a record
    // that starts with a reference, a tuple without its first element.
    static std::optional<QByteArray> projectName(const QByteArray& request, bool tuple);

    // The most bytes an honest request of the type takes.
    template <typename Request>
    static int maxRequestBytes();

    // The request of the type holding only the name (the rest default).
    template <typename Request>
    static Request nameOnly(const QByteArray& name);

    // The request decoded from bytes whose size is first checked against
    // maxRequestBytes, then each decoded field against its bound. Throws
    // RuntimeException "Request too large" or "Request argument out of
    // bounds: <field>", and what decoding throws.
    template <typename Request>
    static Request decode(const QByteArray& bytes);

    // The name of the first field past its bound, or the empty string.
    static QString outOfBounds(const ListKeysRequest& request);
    static QString outOfBounds(const EstimateDifferenceRequest& request);
    static QString outOfBounds(const ListKeysByPrefixRequest& request);
    static QString outOfBounds(const GetValuesRequest& request);
    static QString outOfBounds(const GetValueRequest& request);
    static QString outOfBounds(const DeltaIterator& request);

private:
    // Throws the bound failures of decode.
    static void refuseSize(int size, int bound);
    static void refuseField(const QString& field);
};

template <>
int SyncRequestLimits::maxRequestBytes<ListKeysRequest>();
template <>
int SyncRequestLimits::maxRequestBytes<EstimateDifferenceRequest>();
template <>
int SyncRequestLimits::maxRequestBytes<ListKeysByPrefixRequest>();
template <>
int SyncRequestLimits::maxRequestBytes<GetValuesRequest>();
template <>
int SyncRequestLimits::maxRequestBytes<GetValueRequest>();
template <>
int SyncRequestLimits::maxRequestBytes<DeltaIterator>();

template <typename Request>
Request SyncRequestLimits::nameOnly(const QByteArray& name)
{
    Request request;
    if constexpr (std::is_same<Request, GetValueRequest>::value)
        std::get<0>(request) = name;
    else
        request.uuidHash(name);
    return request;
}

template <typename Request>
Request SyncRequestLimits::decode(const QByteArray& bytes)
{
    const int bound = maxRequestBytes<Request>();
    if (bytes.size() > bound)
        refuseSize(bytes.size(), bound);
    Request request = RPC::Payload<Request>::decode(bytes);
    const QString field = outOfBounds(request);
    if (!field.isEmpty())
        refuseField(field);
    return request;
}
