/*
 * Bounds synchronization requests before and after decoding: projectName reads the project's hash
 * from the undecoded bytes, maxRequestBytes gives the largest encoding of a request type, and
 * outOfBounds measures the fields of a decoded request. The byte bounds are sums of worst cases
 * over the limits that outOfBounds checks, so a changed field or limit has to be carried through
 * both. outOfBounds only names the offending field; refuseSize and refuseField turn a refusal into
 * an exception.
 */
#include "Pylvan/Sync/SyncRequestLimits.h"

#include "Pylvan/Sync/KeyOffset.h"
#include "Pylvan/Sync/KeyOffsetSet.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/InvertibleBloomFilter.h"
#include "Wemba/Serialization/SetDifferenceEstimator.h"

namespace {

// A varint's most bytes: the record headers, lengths and counts.
constexpr int syncLimitsVarint = Bix::MaxIntegerSize;
// A length-prefixed field of at most n bytes.
constexpr int syncLimitsField(int n)
{
    // The length prefix is charged at a varint's full width even where n needs fewer bytes, so the
    // sum errs only upwards.
    return syncLimitsVarint + n;
}

// Stops the build when the filter's geometry changes without estimatorBytes, on which both the
// size bound and the field check rely.
static_assert(SyncRequestLimits::estimatorBytes
                  == SetDifferenceEstimator::Strata * 81 * InvertibleBloomFilter::BucketSize,
              "the estimator's wire size");

// The unsigned integer at the offset of at most the first size bytes, moving
// the offset past it; nothing when it does not end within them.
std::optional<quint64> syncLimitsUint(const QByteArray& bytes, int size, int& offset)
{
    if (offset >= size)
        return std::nullopt;
    quint64 value = 0;
    // Seven bits a byte, lowest group first, the high bit meaning more follow: AC 02 gives 44 + (2
    // << 7) = 300. The shift limit ends the loop after ten bytes.
    for (int shift = 0; offset < size && shift < 64; shift += 7) {
        const uchar byte = uchar(bytes.at(offset++));
        value |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return value;
    }
    // The offset has moved even so; a caller must not read on from it.
    return std::nullopt;
}

} // namespace

// Without decoding the request, tells a name that cannot be determined (nullopt) from one that
// matches no project (empty). For the tuple bytes 03 61 62 63 the length is 3, three bytes remain,
// and the result is "abc".
std::optional<QByteArray> SyncRequestLimits::projectName(const QByteArray& request, bool tuple)
{
    // The prefix limits only where the header and length may lie; the name itself is measured
    // against the whole request.
    const int size = std::min(request.size(), maxProjectNamePrefix);
    int offset = 0;
    if (!tuple) {
        // A record header: a reference to an anchor cannot start a request.
        // A record whose fields do not read decodes with empty fields: it
        // names no project.
        const std::optional<quint64> header = syncLimitsUint(request, size, offset);
        if (!header)
            return QByteArray("");
        if (*header & 1)
            return std::nullopt;
    }
    const std::optional<quint64> length = syncLimitsUint(request, size, offset);
    // The offset never passes the request's end, so the difference cannot go negative and wrap in
    // the unsigned cast.
    const bool whole = length && *length <= quint64(request.size() - offset);
    if (!whole)
        return tuple ? std::nullopt : std::optional<QByteArray>(QByteArray(""));
    // Too long for any project: named by nothing.
    if (*length > quint64(maxProjectNameBytes))
        return QByteArray("");
    // The length is at most maxProjectNameBytes by now, so narrowing it to int loses nothing.
    return request.mid(offset, int(*length));
}

template <>
int SyncRequestLimits::maxRequestBytes<ListKeysRequest>()
{
    return syncLimitsVarint + syncLimitsField(maxProjectNameBytes) + syncLimitsVarint + syncLimitsField(maxKeyBytes)
           + syncLimitsField(maxDomainBytes);
}

template <>
int SyncRequestLimits::maxRequestBytes<EstimateDifferenceRequest>()
{
    return syncLimitsVarint + syncLimitsField(maxProjectNameBytes) + syncLimitsField(estimatorBytes)
           + syncLimitsField(maxDomainBytes);
}

template <>
int SyncRequestLimits::maxRequestBytes<ListKeysByPrefixRequest>()
{
    // Each prefix is charged as a full varint, because outOfBounds limits their count and not
    // their values.
    return syncLimitsVarint + syncLimitsField(maxProjectNameBytes) + syncLimitsVarint + maxPrefixes * syncLimitsVarint
           + syncLimitsField(maxDomainBytes);
}

template <>
int SyncRequestLimits::maxRequestBytes<GetValuesRequest>()
{
    // One entry's worst case. It is multiplied by maxKeyOffsets in int arithmetic, so raised
    // limits must keep the product within int.
    const int keyOffset = syncLimitsVarint + syncLimitsField(maxKeyBytes) + syncLimitsVarint;
    return syncLimitsVarint + syncLimitsField(maxProjectNameBytes) + syncLimitsVarint + syncLimitsVarint
           + maxKeyOffsets * keyOffset + syncLimitsField(maxDomainBytes);
}

template <>
int SyncRequestLimits::maxRequestBytes<GetValueRequest>()
{
    // A tuple has no record header, hence no leading varint as in the other bounds.
    return syncLimitsField(maxProjectNameBytes) + syncLimitsVarint + syncLimitsField(maxKeyBytes);
}

template <>
int SyncRequestLimits::maxRequestBytes<DeltaIterator>()
{
    return syncLimitsVarint + syncLimitsField(maxProjectNameBytes) + syncLimitsField(maxIdBytes)
           + syncLimitsField(maxDomainBytes) + syncLimitsField(maxIdBytes) + syncLimitsVarint;
}

QString SyncRequestLimits::outOfBounds(const ListKeysRequest& request)
{
    if (request.uuidHash().size() > maxProjectNameBytes)
        return QStringLiteral("uuidHash");
    if (request.key().key().size() > maxKeyBytes)
        return QStringLiteral("key");
    // Measured in UTF-8 bytes, as the size bound counts it: "é" is one QChar but two bytes.
    if (request.storageDomain().toUtf8().size() > maxDomainBytes)
        return QStringLiteral("storageDomain");
    // A null string means every checked field is within its limit.
    return QString();
}

QString SyncRequestLimits::outOfBounds(const EstimateDifferenceRequest& request)
{
    if (request.uuidHash().size() > maxProjectNameBytes)
        return QStringLiteral("uuidHash");
    // Only the upper end is checked: a shorter estimator passes.
    if (request.differenceEstimator().size() > estimatorBytes)
        return QStringLiteral("differenceEstimator");
    if (request.storageDomain().toUtf8().size() > maxDomainBytes)
        return QStringLiteral("storageDomain");
    return QString();
}

QString SyncRequestLimits::outOfBounds(const ListKeysByPrefixRequest& request)
{
    if (request.uuidHash().size() > maxProjectNameBytes)
        return QStringLiteral("uuidHash");
    if (request.prefixes().size() > maxPrefixes)
        return QStringLiteral("prefixes");
    if (request.storageDomain().toUtf8().size() > maxDomainBytes)
        return QStringLiteral("storageDomain");
    return QString();
}

QString SyncRequestLimits::outOfBounds(const GetValuesRequest& request)
{
    if (request.uuidHash().size() > maxProjectNameBytes)
        return QStringLiteral("uuidHash");
    // The count of key offsets is the server's to refuse, with its own
    // message; the request's size bounds it already.
    for (const KeyOffset& keyOffset : request.keyOffsetSet().keyOffsets())
        if (keyOffset.key().size() > maxKeyBytes)
            return QStringLiteral("keyOffsetSet");
    if (request.storageDomain().toUtf8().size() > maxDomainBytes)
        return QStringLiteral("storageDomain");
    return QString();
}

QString SyncRequestLimits::outOfBounds(const GetValueRequest& request)
{
    if (std::get<0>(request).size() > maxProjectNameBytes)
        return QStringLiteral("uuid");
    // Element 1 goes unchecked here; the size bound allows a varint between the two byte fields.
    if (std::get<2>(request).size() > maxKeyBytes)
        return QStringLiteral("key");
    return QString();
}

QString SyncRequestLimits::outOfBounds(const DeltaIterator& request)
{
    if (request.uuidHash().size() > maxProjectNameBytes)
        return QStringLiteral("uuidHash");
    if (request.versionId().size() > maxIdBytes)
        return QStringLiteral("versionId");
    if (request.domain().toUtf8().size() > maxDomainBytes)
        return QStringLiteral("domain");
    if (request.iteratorId().size() > maxIdBytes)
        return QStringLiteral("iteratorId");
    return QString();
}

// Throws unconditionally: the caller has already compared the size with the bound.
void SyncRequestLimits::refuseSize(int size, int bound)
{
    throw RuntimeException(QStringLiteral("Request too large"),
                           {{QStringLiteral("size"), QString::number(size)},
                            {QStringLiteral("bound"), QString::number(bound)}},
                           HERE);
}

// Expects a name returned by outOfBounds; it throws for an empty one too, so test the result
// first.
void SyncRequestLimits::refuseField(const QString& field)
{
    throw RuntimeException(QStringLiteral("Request argument out of bounds: ") + field, {}, HERE);
}
