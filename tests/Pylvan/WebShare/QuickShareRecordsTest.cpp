// The quick-share records: their identities and field tables, their bytes,
// the status names, and a request with its answer between two real hubs.
#include "Pylvan/WebShare/QuickShareService.h"

#include "Pylvan/FileLock/Support/LoopbackNode.h"
#include "Pylvan/RecordBytes.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/ByteArrayInfo.h"
#include "Wemba/Model/IntegerInfo.h"
#include "Wemba/Model/ModelEnumInfo.h"
#include "Wemba/Model/StringInfo.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Serialization/Serialization.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <map>
#include <set>
#include <vector>

namespace QuickShareRecordsTestLocal {

using TestSupport::failureOf;
using TestSupport::thrownMessage;

namespace {

// Adjacent literals are joined by the compiler before the call, so the digits can be grouped by
// field: "00" "0174" arrives as one string and gives the three bytes 00 01 74.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// One record type as the program reports it, next to what is expected of it. The identifier is
// reached twice, through the static TypeIdentifier kept here and through info, and the test holds
// the two against each other.
struct Identity {
    const char* name;
    ObjectInfo info;
    QByteArray identifier;
    const char* expected;
    // Field names in index order, with the declared element type.
    std::vector<std::pair<QString, QString>> fields;
};

} // namespace

TEST(QuickShareRecords, IdentifiersAndFieldTables)
{
    // Order matters inside each field list: an entry's position is compared with the field's
    // index, and the Bix bytes follow that same order. Swapping two fields would therefore change
    // what goes over the wire, not just this table.
    const std::vector<Identity> records{
        {"QuickShareFileMetadataRequest", QuickShareFileMetadataRequest::objectInfo(),
         QuickShareFileMetadataRequest::TypeIdentifier, "416266d2284d3cff6e93ee4d86b7bf7a",
         {{"ticket", "QByteArray"}, {"etag", "QByteArray"}, {"extensions", "Set<Extension>"}}},
        {"QuickShareFileMetadataResponse", QuickShareFileMetadataResponse::objectInfo(),
         QuickShareFileMetadataResponse::TypeIdentifier, "5caff8108eae4e8b2de1666933b15f4b",
         {{"statusCode", "QuickShareStatusCode"},
          {"error", "QString"},
          {"fileName", "QString"},
          {"fileSize", "qint64"},
          {"etag", "QByteArray"},
          {"extensions", "Set<Extension>"}}},
        {"QuickShareFileDataRequest", QuickShareFileDataRequest::objectInfo(),
         QuickShareFileDataRequest::TypeIdentifier, "34745d05f3e81d4d31802242686e02c2",
         {{"ticket", "QByteArray"},
          {"etag", "QByteArray"},
          {"offset", "qint64"},
          {"length", "qint64"},
          {"extensions", "Set<Extension>"}}},
        {"QuickShareFileDataResponse", QuickShareFileDataResponse::objectInfo(),
         QuickShareFileDataResponse::TypeIdentifier, "c5d411bd21aa892f2db64377898ac850",
         {{"statusCode", "QuickShareStatusCode"},
          {"error", "QString"},
          {"etag", "QByteArray"},
          {"content", "QByteArray"},
          {"extensions", "Set<Extension>"}}},
    };
    // Maps the spelling used in the table to the meta type of the descriptor that elementType()
    // holds. A set is described by its elements, so Set<Extension> maps to ObjectInfo, and that it
    // is a set shows only in the rank. A new field type needs an entry here, because at() throws
    // on an unknown spelling.
    const std::map<QString, int> elementTypes{
        {"QByteArray", qMetaTypeId<ByteArrayInfo>()},
        {"QString", qMetaTypeId<StringInfo>()},
        {"qint64", qMetaTypeId<IntegerInfo>()},
        {"QuickShareStatusCode", qMetaTypeId<ModelEnumInfo>()},
        {"Set<Extension>", qMetaTypeId<ObjectInfo>()},
    };
    // Collects the meta type ids over all records, so that two names sharing one id would leave
    // fewer than four entries at the end.
    std::set<int> types;
    for (const Identity& record : records) {
        SCOPED_TRACE(record.name);
        EXPECT_EQ(record.info.name(), record.name);
        EXPECT_EQ(record.identifier.toHex(), QByteArray(record.expected));
        EXPECT_EQ(record.info.typeIdentifier(), record.identifier);
        // QMetaType::type gives UnknownType for a name that was never registered, so this checks
        // that the record can be found by its name at run time.
        EXPECT_NE(QMetaType::type(record.name), int(QMetaType::UnknownType));
        types.insert(QMetaType::type(record.name));
        const QList<FieldInfo> fields = record.info.fields();
        // Must stop the test on a mismatch: the loop runs over the reported fields and indexes the
        // expected ones with the same number, which would run past the vector if more fields were
        // reported.
        ASSERT_EQ(std::size_t(fields.size()), record.fields.size());
        for (int i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].name(), record.fields[std::size_t(i)].first);
            const QString declared = record.fields[std::size_t(i)].second;
            EXPECT_EQ(fields[i].index(), i);
            // The rank is derived from the spelling: "Set<Extension>" starts with "Set<" and
            // expects Set, while "qint64" expects Single.
            EXPECT_EQ(fields[i].fieldRank(), declared.startsWith("Set<") ? FieldRank::Set : FieldRank::Single);
            EXPECT_EQ(fields[i].elementType().userType(), elementTypes.at(declared)) << declared.toStdString();
        }
    }
    EXPECT_EQ(types.size(), 4u);
}

TEST(QuickShareRecords, StatusCodes)
{
    // The position in this list is the number of the status, counted from zero: expired is 1,
    // outOfData is 7, rpcError is 9. Since the number is what gets encoded, a new status inserted
    // in the middle would change the meaning of the ones after it.
    const QStringList names{"ok",       "expired",         "invalid",   "unknownProject",  "waiting",
                            "internalError", "invalidArgument", "outOfData", "etagMatchFailed", "rpcError"};
    EXPECT_EQ(Enum::names<QuickShareStatusCode>(), names);
    for (int value = 0; value < names.size(); ++value)
        EXPECT_EQ(Enum::toString(QuickShareStatusCode(value)), names[value]);
    EXPECT_EQ(QMetaType::type("QuickShareStatusCode"), qMetaTypeId<QuickShareStatusCode>());

    // The field table names the enum with its names.
    for (const ObjectInfo& info :
         {QuickShareFileMetadataResponse::objectInfo(), QuickShareFileDataResponse::objectInfo()}) {
        // statusCode is the first field of both responses, which is also why the index 0 is used
        // with get and set further down.
        const FieldInfo field = info.fields().at(0);
        EXPECT_EQ(field.name(), "statusCode");
        // Asserted first because value() on a variant that cannot be converted gives a default
        // ModelEnumInfo, and the checks below would then fail with a misleading message.
        ASSERT_TRUE(field.elementType().canConvert<ModelEnumInfo>());
        const ModelEnumInfo enumInfo = field.elementType().value<ModelEnumInfo>();
        EXPECT_EQ(enumInfo.name(), "QuickShareStatusCode");
        EXPECT_EQ(enumInfo.values(), std::vector<QString>(names.begin(), names.end()));
    }

    // Get by index gives the enum's meta type; set by index takes any
    // unsigned number.
    QuickShareFileDataResponse response;
    // A default response reads as ok, the status numbered 0. A response that is meant to report a
    // failure therefore has to set its status explicitly.
    EXPECT_EQ(response.statusCode(), QuickShareStatusCode::ok);
    EXPECT_EQ(response.data()->get(0).userType(), qMetaTypeId<QuickShareStatusCode>());
    // A plain unsigned 7 is accepted and comes back as the eighth name, outOfData. The next set
    // passes the enum itself, so both forms of the value are covered.
    EXPECT_TRUE(response.data()->set(0, QVariant(7u)));
    EXPECT_EQ(response.statusCode(), QuickShareStatusCode::outOfData);
    EXPECT_TRUE(response.data()->set(0, QVariant::fromValue(QuickShareStatusCode::etagMatchFailed)));
    EXPECT_EQ(response.data()->get(0).value<QuickShareStatusCode>(), QuickShareStatusCode::etagMatchFailed);
}

// Each record's Bix bytes, written here by hand: the record header 00, then
// the fields in index order (integers zigzag LEB128, enums LEB128, byte
// arrays and UTF-8 strings behind their length, a set behind its count).
TEST(QuickShareRecords, BixBytes)
{
    // The bytes leave out the type identifier. The loop puts the identifier in front for the form
    // that carries it, so one hand-written string serves both forms.
    struct Case {
        const char* what;
        ModelObject record;
        QByteArray identifier;
        QByteArray bytes;
    };
    // Encoded in a set this becomes 01 for the count, then the nested record with its own header:
    // 00, 02 6162 for "ab", 02 0102 for the bytes, and 02 for the number 1 after zigzag.
    const Set<Extension> oneExtension{Extension("ab", hex("0102"), 1)};
    // Zigzag doubles a positive number and maps a negative n to -2n-1, so -1 is written as 01 and
    // -2 as 03. 300 becomes 600, which in groups of seven bits, lowest first, is d8 04; 262144
    // becomes 524288, or 80 80 20. String lengths count UTF-8 bytes, so "été.txt" has length 09
    // although it has seven characters.
    const std::vector<Case> cases{
        {"metadata request", QuickShareFileMetadataRequest("tk", hex("aabb"), oneExtension),
         QuickShareFileMetadataRequest::TypeIdentifier, hex("00" "02746b" "02aabb" "01" "0002616202010202")},
        {"metadata request for the current content", QuickShareFileMetadataRequest(hex("00ff"), "", {}),
         QuickShareFileMetadataRequest::TypeIdentifier, hex("00" "0200ff" "00" "00")},
        {"metadata response", QuickShareFileMetadataResponse(QuickShareStatusCode::ok, "", "été.txt", 300, hex("01"), {}),
         QuickShareFileMetadataResponse::TypeIdentifier, hex("00" "00" "00" "09c3a974c3a92e747874" "d804" "0101" "00")},
        {"failed metadata response",
         QuickShareFileMetadataResponse(QuickShareStatusCode::etagMatchFailed, "gone", "", -2, "", {}),
         QuickShareFileMetadataResponse::TypeIdentifier, hex("00" "08" "04676f6e65" "00" "03" "00" "00")},
        {"empty metadata response", QuickShareFileMetadataResponse(), QuickShareFileMetadataResponse::TypeIdentifier,
         hex("00000000000000")},
        {"data request", QuickShareFileDataRequest("t", "", -1, 262144, {}), QuickShareFileDataRequest::TypeIdentifier,
         hex("00" "0174" "00" "01" "808020" "00")},
        {"data response", QuickShareFileDataResponse(QuickShareStatusCode::outOfData, "", hex("0102"), "xyz", {}),
         QuickShareFileDataResponse::TypeIdentifier, hex("00" "07" "00" "020102" "0378797a" "00")},
        {"data response with an extension",
         QuickShareFileDataResponse(QuickShareStatusCode::rpcError, "e", "", "", oneExtension),
         QuickShareFileDataResponse::TypeIdentifier, hex("00" "09" "0165" "00" "00" "01" "0002616202010202")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flag decides whether the type identifier is written: false gives the fields alone,
        // true puts the identifier in front. The reader must be given the same flag, as the two
        // reads below do.
        const QByteArray payload = ModelToBix::convert(c.record, false);
        EXPECT_EQ(payload.toHex(), c.bytes.toHex());
        EXPECT_EQ(ModelToBix::convert(c.record, true), c.identifier + c.bytes);
        // The case holds its record as a plain ModelObject, so the field table for reading it back
        // is taken from the held object.
        const ObjectInfo info = c.record.constData()->objectInfo();
        EXPECT_EQ(ModelFromBix::read(info, c.bytes, false), c.record);
        EXPECT_EQ(ModelFromBix::read(info, c.identifier + c.bytes, true), c.record);
    }
}

TEST(QuickShareRecords, DecodingOddDocuments)
{
    // A status this device does not know travels unchanged.
    const QByteArray unknown = hex("00" "2a" "00" "00" "00" "00");
    // The bytes are the header, the status 2a and four empty fields. 2a is 42, beyond the last
    // named status 9, and writing the record again must give the same bytes rather than a replaced
    // status.
    const QuickShareFileDataResponse odd = readRecord<QuickShareFileDataResponse>(unknown, false);
    EXPECT_EQ(unsigned(odd.statusCode()), 42u);
    EXPECT_EQ(ModelToBix::convert(odd, false), unknown);

    // A response that keeps its content with outOfData, and a request with
    // negative numbers, cross unchanged.
    const QuickShareFileDataResponse partial(QuickShareStatusCode::outOfData, "", hex("aa"), QByteArray(5000, 'c'), {});
    EXPECT_EQ(RPC::Payload<QuickShareFileDataResponse>::decode(RPC::Payload<QuickShareFileDataResponse>::encode(partial)),
              partial);
    // The smallest qint64 is the extreme case for zigzag, which turns it into the largest unsigned
    // 64-bit number. A conversion that negated the value first would overflow here.
    const QuickShareFileDataRequest negative("ticket", hex("ee"), -5, std::numeric_limits<qint64>::min(), {});
    EXPECT_EQ(RPC::Payload<QuickShareFileDataRequest>::decode(RPC::Payload<QuickShareFileDataRequest>::encode(negative)),
              negative);

    // A document that ends early leaves the remaining fields empty.
    const QuickShareFileMetadataResponse cut =
        readRecord<QuickShareFileMetadataResponse>(hex("00" "05" "036261" "64"), false);
    // The document is the header, 05 for internalError, and 03 626164 for "bad"; it stops where
    // the file name would begin. What was read up to there is kept, and the rest stays at its
    // defaults, with a file size of 0.
    EXPECT_EQ(cut.statusCode(), QuickShareStatusCode::internalError);
    EXPECT_EQ(cut.error(), "bad");
    EXPECT_TRUE(cut.fileName().isEmpty());
    EXPECT_EQ(cut.fileSize(), 0);

    // An empty payload is a request with every field empty.
    quint64 offset = 0;
    EXPECT_EQ(Serialization::For<QuickShareFileMetadataRequest>::decode(QByteArray(), offset),
              QuickShareFileMetadataRequest());
    // A payload that holds no record (a reference to one never read) cannot
    // be read.
    offset = 0;
    // The 01 stands where the readable documents above have the record header 00. offset is set
    // back to 0 beforehand, so the decode starts at this byte whatever the previous call left in
    // it.
    EXPECT_EQ(thrownMessage([&] { Serialization::For<QuickShareFileMetadataRequest>::decode(hex("01"), offset); }),
              "Could not deserialize ModelObject");
}

namespace {

using Node = FileLockTesting::LoopbackNode;

// Two nodes share one thread pool. Only device offers the quick-share procedures; asker offers
// none and only sends, so the requests in this fixture go one way.
struct QuickShareHubsTest : ::testing::Test {
    QuickShareHubsTest()
    {
        device.meet(asker);
        asker.meet(device);
    }
    ~QuickShareHubsTest() override
    {
        // The destructor body runs while the nodes still exist. Work on the pool is finished
        // first, and the events it may have posted are delivered afterwards; the other way round,
        // late work could leave events behind for nodes already destroyed.
        pool.waitForDone();
        HubDevices::drainEvents();
    }

    // Sends one request and pumps the event loop until the answer is there. The second member is
    // the failure text, empty on success; result() is read only in that case, and a failed call
    // gives a default response beside its text. P cannot be deduced from the argument and has to
    // be named by the caller.
    template <typename P>
    std::pair<typename P::ResponseType, QString> call(const typename P::RequestType& request)
    {
        QFuture<typename P::ResponseType> answer = asker.hub().send<P>(device.peer(), request);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(pumpUntil([&] { return answer.isFinished(); }));
        const QString failure = failureOf(answer);
        return {failure.isEmpty() ? answer.result() : typename P::ResponseType(), failure};
    }

    // Declared before the nodes because they take it in their constructors; being first, it is
    // also destroyed after them.
    QThreadPool pool;
    Node device{pool, QuickShareService::identifiers()};
    Node asker{pool, {}};
};

} // namespace

TEST_F(QuickShareHubsTest, RequestsAndAnswersCrossUnderTheirProcedures)
{
    EXPECT_EQ(QuickShareService::name(), "QuickShareService");
    // The procedure name is looked up from the identifier, so this checks that the identifier is
    // known under the full name and not merely that the constant exists.
    EXPECT_EQ(ServiceInfo::nameFor(QuickShareService::GetFileMetadata::identifierBytes()),
              "QuickShareService::GetFileMetadata");
    EXPECT_EQ(QuickShareService::GetFileMetadata::identifierBytes().toHex(), "4c390a4d1831defc9a5ebef51bc991e4");
    EXPECT_EQ(ServiceInfo::nameFor(QuickShareService::GetFileData::identifierBytes()), "QuickShareService::GetFileData");
    EXPECT_EQ(QuickShareService::GetFileData::identifierBytes().toHex(), "def4a85b9bc5c2e0d75e4aed0068432a");

    QList<QuickShareFileMetadataRequest> metadataSeen;
    QList<QuickShareFileDataRequest> dataSeen;
    // Guards both lists. The handlers append to them while answering, possibly on another thread,
    // and the test takes the lock again before it reads them.
    QMutex seen;
    device.device.map.addAsync<QuickShareService::GetFileMetadata>(
        [&](const PeerKey&, const QuickShareFileMetadataRequest& request) {
            QMutexLocker locker(&seen);
            metadataSeen << request;
            return QuickShareFileMetadataResponse(QuickShareStatusCode::ok, "", "plan.txt", 12, "etag", {});
        });
    device.device.map.addAsync<QuickShareService::GetFileData>([&](const PeerKey&, const QuickShareFileDataRequest& request) {
        QMutexLocker locker(&seen);
        dataSeen << request;
        // The request is recorded before this check, so a refused call still shows up in dataSeen.
        // A negative offset is what the last call uses to provoke the error.
        if (request.offset() < 0)
            throw RuntimeException("refused", {}, HERE);
        return QuickShareFileDataResponse(QuickShareStatusCode::outOfData, "", request.etag(),
                                          QByteArray(int(request.length()), 'd'), {});
    });

    // Held until the test ends, and taken before the connection is awaited, so that the calls
    // below start on a connected peer.
    const std::vector<Packet::Lease> lease{asker.hub().lease(device.peer())};
    ASSERT_TRUE(pumpUntil([&] { return asker.hub().isConnectedTo(device.peer()); }));
    EXPECT_TRUE(asker.hub().peerImplements(device.peer(), QuickShareService::name(), QuickShareService::identifiers()));

    const QuickShareFileMetadataRequest metadataRequest(hex("0102030405"), "", {});
    const auto metadata = call<QuickShareService::GetFileMetadata>(metadataRequest);
    EXPECT_EQ(metadata.second, "");
    EXPECT_EQ(metadata.first, QuickShareFileMetadataResponse(QuickShareStatusCode::ok, "", "plan.txt", 12, "etag", {}));

    const QuickShareFileDataRequest dataRequest(hex("0102030405"), "etag", 4, 8, {});
    const auto data = call<QuickShareService::GetFileData>(dataRequest);
    EXPECT_EQ(data.second, "");
    // outOfData together with content is an ordinary answer as far as the call is concerned: the
    // failure text is empty and the eight bytes asked for arrive with the status.
    EXPECT_EQ(data.first.statusCode(), QuickShareStatusCode::outOfData);
    EXPECT_EQ(data.first.content(), QByteArray(8, 'd'));
    EXPECT_EQ(data.first.etag(), "etag");

    // A handler that throws is answered with an error, not a status.
    const auto refused = call<QuickShareService::GetFileData>(QuickShareFileDataRequest("t", "", -1, 8, {}));
    EXPECT_EQ(refused.second, "refused");

    QMutexLocker locker(&seen);
    EXPECT_EQ(metadataSeen, QList<QuickShareFileMetadataRequest>{metadataRequest});
    // Two entries, the accepted request and the refused one, which was appended before its handler
    // threw. Asserted because first() needs a non-empty list.
    ASSERT_EQ(dataSeen.size(), 2);
    EXPECT_EQ(dataSeen.first(), dataRequest);
}

} // namespace QuickShareRecordsTestLocal
