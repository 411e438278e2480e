// Reads arbitrary bytes as the quick-share messages a peer sends or answers:
// the first byte picks the record, the rest is the payload (Bix without type
// identifier). A payload either fails to decode with a RuntimeException or
// gives a record that writes to bytes which read back to an equal record and
// write the same again; the decode must not read past the input, and the
// status name and the record's text form must answer for any status value.
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes one seed per record to dir and exits.
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/WebShare/QuickShareService.h"
#include "Wemba/Model/ModelToString.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/SerializationException.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QDir>

#include <type_traits>

using FuzzSupport::check;

namespace {

enum Reader : uint8_t {
    MetadataRequestReader = 0,
    MetadataResponseReader,
    DataRequestReader,
    DataResponseReader,
    ReaderCount
};

template <typename T>
void readRecord(const QByteArray& payload)
{
    quint64 offset = 0;
    T record;
    try {
        record = Serialization::For<T>::decode(payload, offset);
    } catch (const RuntimeException&) {
        return;
    }
    check(offset <= quint64(payload.size()), "The decode read past the input");
    (void)qHash(record, 0);
    (void)ModelToString::convert(record);
    if constexpr (std::is_same<T, QuickShareFileMetadataResponse>::value ||
                  std::is_same<T, QuickShareFileDataResponse>::value)
        (void)Enum::toString(record.statusCode());
    const QByteArray written = RPC::Payload<T>::encode(record);
    quint64 again = 0;
    const T back = Serialization::For<T>::decode(written, again);
    check(back == record, "A decoded record did not survive its round trip");
    check(again == quint64(written.size()), "A written record did not read to its end");
    check(RPC::Payload<T>::encode(back) == written, "A round trip changed the bytes");
    check(ModelToBix::convert(record, true) == T::TypeIdentifier + written, "The stored form differs from the payload");
}

void read(uint8_t reader, const QByteArray& payload)
{
    switch (reader % ReaderCount) {
    case MetadataRequestReader:
        readRecord<QuickShareFileMetadataRequest>(payload);
        break;
    case MetadataResponseReader:
        readRecord<QuickShareFileMetadataResponse>(payload);
        break;
    case DataRequestReader:
        readRecord<QuickShareFileDataRequest>(payload);
        break;
    case DataResponseReader:
        readRecord<QuickShareFileDataResponse>(payload);
        break;
    }
}

void writeSeeds(const QString& directory)
{
    const QByteArray ticket(120, 't');
    const QByteArray etag(32, 'e');
    const Set<Extension> extensions{Extension("b", "2", 0), Extension("a", QByteArray(40, 'x'), 1)};
    const QList<QByteArray> payloads{
        RPC::Payload<QuickShareFileMetadataRequest>::encode(QuickShareFileMetadataRequest(ticket, etag, extensions)),
        RPC::Payload<QuickShareFileMetadataResponse>::encode(QuickShareFileMetadataResponse(
            QuickShareStatusCode::etagMatchFailed, "No version has it", "plan.txt", 3145728, etag, {})),
        RPC::Payload<QuickShareFileDataRequest>::encode(QuickShareFileDataRequest(ticket, etag, -1, 262144, extensions)),
        RPC::Payload<QuickShareFileDataResponse>::encode(
            QuickShareFileDataResponse(QuickShareStatusCode::outOfData, "", etag, QByteArray(300, 'c'), {})),
    };
    const QDir seeds(directory);
    for (int reader = 0; reader < payloads.size(); ++reader)
        FuzzFiles::writeFile(seeds.filePath(QStringLiteral("reader%1").arg(reader)),
                             QByteArray(1, char(reader)) + payloads[reader]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EntryModel::initialize();
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    read(data[0], QByteArray(reinterpret_cast<const char*>(data) + 1, int(size - 1)));
    return 0;
}
