// Reads arbitrary bytes as the synchronization messages a peer sends: the
// first byte picks the reader, the rest is the payload (Bix without type
// identifier, or the GetValue tuple). Whatever decodes must encode to bytes
// that decode to an equal value and encode the same again; a decode must not
// read past the input; the value checks and key prefixes must answer without
// throwing.
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes one seed per reader to dir and exits.
#include "Pylvan/Sync/EstimateDifferenceRequest.h"
#include "Pylvan/Sync/EstimateDifferenceResult.h"
#include "Pylvan/Sync/GetValueRequest.h"
#include "Pylvan/Sync/GetValuesRequest.h"
#include "Pylvan/Sync/GetValuesResult.h"
#include "Pylvan/Sync/Key.h"
#include "Pylvan/Sync/KeyOffset.h"
#include "Pylvan/Sync/KeyOffsetSet.h"
#include "Pylvan/Sync/KeySet.h"
#include "Pylvan/Sync/KeyValueResult.h"
#include "Pylvan/Sync/KeyValueResultSet.h"
#include "Pylvan/Sync/ListKeysByPrefixRequest.h"
#include "Pylvan/Sync/ListKeysRequest.h"
#include "Pylvan/Sync/ListKeysResult.h"
#include "Pylvan/Sync/ProveUuidRequest.h"
#include "Pylvan/Sync/ProveUuidResponse.h"
#include "Wemba/Model/ModelToString.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/SerializationException.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>

using FuzzSupport::check;

namespace {

// The first input byte modulo ReaderCount picks one of these, so byte 17 reads a KeyOffset just as
// byte 1 does. The order is shared with the payload list in writeSeeds, whose position becomes the
// seed's first byte: a new reader goes at the end, together with its payload, or saved inputs
// change their meaning.
enum Reader : uint8_t {
    KeyReader = 0,
    KeyOffsetReader,
    KeyOffsetSetReader,
    GetValuesRequestReader,
    KeyValueResultReader,
    KeyValueResultSetReader,
    GetValuesResultReader,
    KeySetReader,
    ListKeysRequestReader,
    ListKeysResultReader,
    EstimateDifferenceRequestReader,
    EstimateDifferenceResultReader,
    ListKeysByPrefixRequestReader,
    ProveUuidRequestReader,
    ProveUuidResponseReader,
    GetValueRequestReader,
    // Must stay last, since it is the divisor in read(); with the 16 readers above its value is
    // 16.
    ReaderCount
};

// Works on a copy because append() changes the object it is called on.
void checkResult(const KeyValueResult& result)
{
    KeyValueResult copy = result;
    const bool valid = copy.isValid();
    (void)copy.isComplete();
    if (valid)
        check(!copy.key().isEmpty() && copy.value().size() <= copy.totalValueSize(), "A valid result breaks its rules");
    // Taken before append() for the comparison. The result is appended to its own copy, which may
    // be accepted or refused; only a refusal must leave the value as it was.
    const QByteArray before = copy.value();
    if (!copy.append(result))
        check(copy.value() == before, "A refused append changed the value");
    (void)Key::prefix(result.key());
}

// Decodes a record at offset 0, then writes and reads it again.
template <typename T>
T readRecord(const QByteArray& payload)
{
    // decode() moves the offset on from 0, so afterwards it tells how many bytes were read.
    quint64 offset = 0;
    T record;
    try {
        record = Serialization::For<T>::decode(payload, offset);
    } catch (const RuntimeException&) {
        // Refused input gives a default record, so the callers' own checks still run, on a default
        // value.
        return T();
    }
    // Stopping short of the end is accepted here; only the record's own encoding has to be read to
    // its last byte, below.
    check(offset <= quint64(payload.size()), "The decode read past the input");
    (void)qHash(record, 0);
    (void)ModelToString::convert(record);
    const QByteArray written = RPC::Payload<T>::encode(record);
    quint64 again = 0;
    // Outside the try block: an exception while reading the record's own encoding is not taken for
    // refused input but leaves the function.
    const T back = Serialization::For<T>::decode(written, again);
    check(back == record, "A decoded record did not survive its round trip");
    check(again == quint64(written.size()), "A written record did not read to its end");
    check(RPC::Payload<T>::encode(back) == written, "A round trip changed the bytes");
    // The stored form has 16 more bytes in front, which mid(16) cuts off: a payload of 40 bytes
    // has to be the tail of a stored form of 56.
    check(ModelToBix::convert(record, true).mid(16) == written, "The stored form differs from the payload");
    return record;
}

// The tuple has two readers, one that moves an offset and one behind RPC::Payload; both read the
// same input and must agree.
void readTuple(const QByteArray& payload)
{
    quint64 offset = 0;
    GetValueRequest request;
    try {
        request = Serialization::For<GetValueRequest>::decode(payload, offset);
    } catch (const RuntimeException&) {
        return;
    }
    check(offset <= quint64(payload.size()), "The tuple decode read past the input");
    // Reached only when the first reader accepted the payload, so the second has to accept it too,
    // trailing bytes included; an exception here is not caught.
    check(RPC::Payload<GetValueRequest>::decode(payload) == request, "The two tuple readers disagree");
    // Varints may arrive longer than needed; written again they are minimal.
    const QByteArray written = RPC::Payload<GetValueRequest>::encode(request);
    // Not an equality, because of the varints: one that came in two bytes where one is enough
    // makes offset one larger than the written size.
    check(quint64(written.size()) <= offset, "A decoded tuple wrote more bytes than it read");
    check(RPC::Payload<GetValueRequest>::decode(written) == request, "A decoded tuple did not survive its round trip");
    check(RPC::Payload<GetValueRequest>::encode(RPC::Payload<GetValueRequest>::decode(written)) == written,
          "A tuple round trip changed the bytes");
}

void read(uint8_t reader, const QByteArray& payload)
{
    // The modulo gives every byte value a reader: 47 % 16 = 15 reads the GetValue tuple.
    switch (reader % ReaderCount) {
    case KeyReader:
        (void)Key::prefix(readRecord<Key>(payload).key());
        break;
    case KeyOffsetReader:
        readRecord<KeyOffset>(payload);
        break;
    case KeyOffsetSetReader:
        readRecord<KeyOffsetSet>(payload);
        break;
    case GetValuesRequestReader:
        readRecord<GetValuesRequest>(payload);
        break;
    case KeyValueResultReader:
        checkResult(readRecord<KeyValueResult>(payload));
        break;
    case KeyValueResultSetReader:
        for (const KeyValueResult& result : readRecord<KeyValueResultSet>(payload).keyValueResults())
            checkResult(result);
        break;
    case GetValuesResultReader:
        for (const KeyValueResult& result : readRecord<GetValuesResult>(payload).keyValueResultSet().keyValueResults())
            checkResult(result);
        break;
    case KeySetReader:
        for (const Key& key : readRecord<KeySet>(payload).keys())
            (void)Key::prefix(key.key());
        break;
    case ListKeysRequestReader:
        readRecord<ListKeysRequest>(payload);
        break;
    case ListKeysResultReader:
        readRecord<ListKeysResult>(payload);
        break;
    case EstimateDifferenceRequestReader:
        readRecord<EstimateDifferenceRequest>(payload);
        break;
    case EstimateDifferenceResultReader:
        readRecord<EstimateDifferenceResult>(payload);
        break;
    case ListKeysByPrefixRequestReader:
        readRecord<ListKeysByPrefixRequest>(payload);
        break;
    case ProveUuidRequestReader:
        readRecord<ProveUuidRequest>(payload);
        break;
    case ProveUuidResponseReader:
        readRecord<ProveUuidResponse>(payload);
        break;
    case GetValueRequestReader:
        readTuple(payload);
        break;
    }
}

void writeSeeds(const QString& directory)
{
    const QByteArray hash(32, 'h');
    const QByteArray value("a stored value");
    KeyValueResult result = KeyValueResult::from(value, KeyOffset("key", 0));
    result.calculateHash(value);
    // The same key appears with two offsets, and one offset is negative, so the seed covers both
    // cases.
    const KeyOffsetSet offsets({KeyOffset("key", 0), KeyOffset("key", 4), KeyOffset(QByteArray(32, 'k'), -1)});
    // The second result borrows the first one's hash, so its hash was not calculated from "part".
    const KeyValueResultSet results({result, KeyValueResult("k2", "part", 10, result.valueHash())});
    const KeySet keys({Key("a"), Key(QByteArray(32, 'b'))});
    // One payload for each Reader, in the same order; the index in this list is all that ties a
    // payload to its reader.
    const QList<QByteArray> payloads{
        RPC::Payload<Key>::encode(Key(QByteArray::fromHex("ff00000000000001"))),
        RPC::Payload<KeyOffset>::encode(KeyOffset("key", 1LL << 40)),
        RPC::Payload<KeyOffsetSet>::encode(offsets),
        RPC::Payload<GetValuesRequest>::encode(GetValuesRequest(hash, offsets, "content")),
        RPC::Payload<KeyValueResult>::encode(result),
        RPC::Payload<KeyValueResultSet>::encode(results),
        RPC::Payload<GetValuesResult>::encode(GetValuesResult(hash, results, "metadata")),
        RPC::Payload<KeySet>::encode(keys),
        RPC::Payload<ListKeysRequest>::encode(ListKeysRequest(hash, Key("after"), "metadata")),
        RPC::Payload<ListKeysResult>::encode(ListKeysResult(hash, keys, "metadata")),
        RPC::Payload<EstimateDifferenceRequest>::encode(EstimateDifferenceRequest(hash, QByteArray(64, 'e'), "metadata")),
        RPC::Payload<EstimateDifferenceResult>::encode(EstimateDifferenceResult(hash, 7, QByteArray(48, 'f'), "metadata")),
        RPC::Payload<ListKeysByPrefixRequest>::encode(ListKeysByPrefixRequest(hash, {5, -3, 7}, "metadata")),
        RPC::Payload<ProveUuidRequest>::encode(ProveUuidRequest(hash)),
        RPC::Payload<ProveUuidResponse>::encode(ProveUuidResponse(hash)),
        RPC::Payload<GetValueRequest>::encode(GetValueRequest(QByteArray(16, 'u'), 1, QByteArray(32, 'k'))),
    };
    const QDir seeds(directory);
    // Seed file reader4 thus starts with byte 4, followed by an encoded KeyValueResult.
    for (int reader = 0; reader < payloads.size(); ++reader)
        FuzzFiles::writeFile(seeds.filePath(QStringLiteral("reader%1").arg(reader)),
                             QByteArray(1, char(reader)) + payloads[reader]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no reader to pick, and size - 1 below would wrap round to a
    // huge number.
    if (size == 0)
        return 0;
    // QByteArray copies the bytes here. An input of one byte gives an empty payload, which the
    // readers must cope with as well.
    read(data[0], QByteArray(reinterpret_cast<const char*>(data) + 1, int(size - 1)));
    return 0;
}
