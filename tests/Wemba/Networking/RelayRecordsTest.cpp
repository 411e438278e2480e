/*
 * Pins the wire form of the relay records, enums and procedures, on which both ends of a
 * connection have to agree. A table holds each record with its expected identifier and type-erased
 * encode and decode functions, so one loop can check them all. Further tests cover default values,
 * the conversion of expirations to UTC, results outside the enum and the names in the service
 * catalogue. The last test compares the router's shortcut from poll response to delivery with the
 * bytes that decoding and encoding the records would give.
 */
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/Relay/RoutedService.h"
#include "Wemba/Networking/Relay/RouterService.h"
#include "Wemba/Networking/Relay/RoutingResponse.h"
#include "Wemba/Networking/Relay/Server.h"
#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/ModelFromBix.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <functional>
#include <optional>

namespace RelayRecordsTestLocal {

using namespace Relay;

namespace {

// One record class: its identifier and name, a default instance and one with
// every field set.
struct RecordCase {
    const char* name;
    const char* identifier;
    QByteArray typeIdentifier;
    ObjectInfo info;
    ModelObject empty;
    ModelObject filled;
    // The two functions hide the record's type, which lets records of different classes share one
    // vector.
    std::function<QByteArray(const ModelObject&)> encode;
    std::function<ModelObject(const QByteArray&)> decode;
};

// Builds the table entry for one record class, taking the identifier and the object info from the
// class itself so that they can be compared with the expected texts.
template <typename R>
RecordCase recordCase(const char* name, const char* identifier, const R& filled)
{
    return {name,     identifier, R::TypeIdentifier,
            R::objectInfo(), R(),  filled,
            [](const ModelObject& value) {
                // The table keeps the value as a plain ModelObject, so its data is cast back to
                // the data class of R. That holds only because this lambda is stored beside values
                // made from the same R.
                return RPC::Payload<R>::encode(R(value.constData().cast<const typename R::Data>().get()));
            },
            [](const QByteArray& bytes) -> ModelObject { return RPC::Payload<R>::decode(bytes); }};
}

// A filled record must differ from its default, or the round trip could pass with a field lost.
// StartPollingResponse and DeliverResponse carry nothing but a result, so theirs is Failed.
std::vector<RecordCase> recordCases()
{
    const QByteArray id = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray key(32, '\x07');
    const QDateTime when(QDate(2031, 4, 5), QTime(6, 7, 8), Qt::UTC);
    // Used alone and again inside RoutingResponse, so a record nested in another is covered as
    // well.
    const RoutingRequest routing(key, key, when, QByteArray(96, 's'));
    return {
        recordCase("RoutingRequest", "697681c8558fc62c4d03e8f75bb5f57c", routing),
        recordCase("RoutingResponse", "5adb959d305e8f7fa311589428128e35", RoutingResponse(routing, "sig")),
        recordCase("MediationRequest", "d8a6f818aae316db30749278bf96b633", MediationRequest(key, "hello")),
        recordCase("MediationResponse", "752912c09d6a6cec7a25f2ddddb0f3a1",
                   MediationResponse(ConnectionSuccess::Failed, id, "reply")),
        recordCase("StartPollingRequest", "42ff2cd263fd7e88ecbf7432244b8dd2", StartPollingRequest(id)),
        recordCase("StartPollingResponse", "a247e7b011e54d9440c805abc5bf637b",
                   StartPollingResponse(DeliverResult::Failed)),
        recordCase("PollRequest", "8c1efbbcd447346b14d159b40cea63b4", PollRequest(id)),
        recordCase("PollResponse", "18743617ac9fd5c3755f736b38a6bf71", PollResponse(DeliverResult::Success, "sealed")),
        recordCase("DeliverRequest", "ecf184868d386393db1c096190cb1d41", DeliverRequest(id, "sealed")),
        recordCase("DeliverResponse", "d33386220fd2a155933d09c4071c64e5", DeliverResponse(DeliverResult::Failed)),
        recordCase("DisconnectedRequest", "abf480a766e069078d8515cd27f512eb", DisconnectedRequest(id)),
        recordCase("DisconnectedResponse", "dc34adc4193767119cf5bced064a78be", DisconnectedResponse()),
        recordCase("ConnectionRequest", "19ef8a5885a8baf7e12efb31ad54bc55", ConnectionRequest(key, id, "hello")),
        recordCase("ConnectionResponse", "008628d51b6750e8800e2ee17efc8616",
                   ConnectionResponse(ConnectionSuccess::Rejected, "reply")),
    };
}

} // namespace

TEST(RelayRecords, everyRecordHasItsIdentifierAndNameAndRoundTripsAsAPayload)
{
    const std::vector<RecordCase> cases = recordCases();
    // A record added to the table needs this number raised too; a record dropped by mistake is
    // noticed here.
    ASSERT_EQ(cases.size(), 14u);
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen raw bytes, the leading zero of ConnectionResponse included.
        EXPECT_EQ(c.typeIdentifier.size(), 16);
        // The expected text is 32 lower-case hex digits, the form toHex() gives for 16 bytes.
        EXPECT_EQ(c.typeIdentifier.toHex(), QByteArray(c.identifier));
        EXPECT_EQ(c.info.name(), QString::fromLatin1(c.name));
        EXPECT_EQ(c.info.typeIdentifier(), c.typeIdentifier);
        EXPECT_EQ(c.decode(c.encode(c.filled)), c.filled);
        EXPECT_EQ(c.decode(c.encode(c.empty)), c.empty);
        // This record has no fields, so its filled and its default instance are the same value.
        if (QByteArray(c.name) != "DisconnectedResponse") {
            EXPECT_NE(c.filled, c.empty);
        }
    }
}

TEST(RelayRecords, defaultsAreEmptyAndTheRecordWithoutFieldsIsAlwaysEqual)
{
    const RoutingRequest routing;
    EXPECT_TRUE(routing.expiration().isNull());
    // Even a null expiration is marked as UTC, so a default record matches one that was decoded.
    EXPECT_EQ(routing.expiration().timeSpec(), Qt::UTC);
    EXPECT_EQ(RoutingResponse().request(), RoutingRequest());
    EXPECT_EQ(MediationResponse().status(), ConnectionSuccess::Transmitted);
    EXPECT_TRUE(PollResponse().payload().isEmpty());

    EXPECT_EQ(DisconnectedResponse(), DisconnectedResponse());
    // Two separate instances are hashed: values that compare equal must also hash alike to work as
    // keys.
    EXPECT_EQ(DisconnectedResponse().constData()->simpleHash(nullptr),
              DisconnectedResponse().constData()->simpleHash(nullptr));
    EXPECT_EQ(RPC::Payload<DisconnectedResponse>::decode(RPC::Payload<DisconnectedResponse>::encode({})),
              DisconnectedResponse());

    // The constructor keeps an expiration with an offset in UTC.
    const QDateTime offset(QDate(2030, 1, 1), QTime(12, 0), QTimeZone(3600));
    // The zone lies 3600 seconds, one hour, ahead of UTC, so 12:00 there is stored as 11:00.
    const QDateTime stored = RoutingRequest({}, {}, offset, {}).expiration();
    EXPECT_EQ(stored.timeSpec(), Qt::UTC);
    // This compares moments in time and would hold without any conversion; the checks on the time
    // spec and the clock time show that it took place.
    EXPECT_EQ(stored, offset);
    EXPECT_EQ(stored.time(), QTime(11, 0));
}

TEST(RelayRecords, enumsCarryTheirOwnNameTablesAndAnUnknownResultStillDecodes)
{
    // The order counts as well as the names, because a value is looked up by its position: with
    // two names in DeliverResult, 0 and 1 are known and 2 is not.
    EXPECT_EQ(Enum::names<ConnectionSuccess>(), QStringList({"Transmitted", "Rejected", "Failed", "Disconnected"}));
    EXPECT_EQ(Enum::names<DeliverResult>(), QStringList({"Success", "Failed"}));
    // The same table has to be reachable through the description of the first field, the result.
    const ObjectInfo info = PollResponse::objectInfo();
    EXPECT_EQ(info.fields().at(0).elementType().value<ModelEnumInfo>().values(),
              std::vector<QString>({"Success", "Failed"}));

    // A result of 2, outside the table, decodes and reads as a failure.
    const QByteArray bytes = RPC::Payload<PollResponse>::encode(PollResponse(DeliverResult(2), "x"));
    const PollResponse decoded = RPC::Payload<PollResponse>::decode(bytes);
    EXPECT_EQ(quint64(decoded.result()), 2u);
    // Code that tests for Success therefore treats a number it does not know as a failure.
    EXPECT_NE(decoded.result(), DeliverResult::Success);
}

TEST(RelayRecords, theSixProceduresAreCataloguedUnderTheirServices)
{
    // Both services have an OpenConnection, told apart by identifier and by the service name in
    // front.
    const struct {
        RPC::ProcedureId identifier;
        const char* hex;
        const char* name;
    } procedures[] = {
        {Router::OpenConnection::identifier(), "ea85b64f5ff7fbc398cbd3a69eb9443f", "RouterService::OpenConnection"},
        {Router::StartPolling::identifier(), "c7bdac96f775bcb5b69583f24fb35f65", "RouterService::StartPolling"},
        {Routed::OpenConnection::identifier(), "27c42382fa733ec3f3e4706537bc9ff8", "RoutedService::OpenConnection"},
        {Routed::PollForMessage::identifier(), "91674856fb0f7a947172bcc6f8478474", "RoutedService::PollForMessage"},
        {Routed::DeliverMessage::identifier(), "57a8e574d33af3055d8317237233bbe3", "RoutedService::DeliverMessage"},
        {Routed::Disconnected::identifier(), "fb822996568fc7cad23a8e6aed3af1b3", "RoutedService::Disconnected"},
    };
    for (const auto& p : procedures) {
        EXPECT_EQ(RPC::toByteArray(p.identifier).toHex(), QByteArray(p.hex));
        EXPECT_EQ(ServiceInfo::nameFor(RPC::toByteArray(p.identifier)), QString::fromLatin1(p.name));
    }
    EXPECT_EQ(RouterService::name(), "RouterService");
    EXPECT_EQ(RoutedService::name(), "RoutedService");
    EXPECT_EQ(RouterService::identifiers(), RPC::Catalogue::identifiersOf("RouterService"));
    EXPECT_EQ(RoutedService::identifiers(), RPC::Catalogue::identifiersOf("RoutedService"));
}

// The router hands a polled packet on as a delivery built from the poll
// response's bytes: exactly the bytes of the decoded and re-encoded records
// whenever it takes that way, and the long way for anything else.
TEST(RelayRecords, aPolledPacketBecomesTheDeliveryTheRecordsWouldEncode)
{
    const auto poll = [](const QByteArray& payload) {
        return RPC::Payload<PollResponse>::encode(PollResponse(DeliverResult::Success, payload));
    };
    QByteArray pattern(70000, Qt::Uninitialized);
    // The low byte of i * 7 repeats every 256 positions. Adding i / 251 shifts each round, so a
    // copy displaced by 256 bytes shows: position 0 holds 0 and position 256 holds 1.
    for (int i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i * 7 + i / 251);
    // A length takes seven bits per byte: 127 fits in one, 128 needs two, and 70000 needs three
    // because two end at 16383. The result 8080808010 is 2 to the power of 32, which cut to 32
    // bits would read as 0, Success, so it must not go the direct way.
    const struct {
        const char* name;
        QByteArray identifier;
        QByteArray response;
        bool direct;
    } cases[] = {
        {"empty packet", QByteArray(16, 'i'), poll(QByteArray()), true},
        {"one byte", QByteArray(16, 'i'), poll("x"), true},
        {"127 bytes, one-byte length", QByteArray(16, 'i'), poll(pattern.left(127)), true},
        {"128 bytes, two-byte length", QByteArray(16, 'i'), poll(pattern.left(128)), true},
        {"70000 bytes, three-byte length", QByteArray(16, 'i'), poll(pattern), true},
        {"long identifier", QByteArray(200, 'j'), poll(pattern.left(300)), true},
        {"empty identifier", QByteArray(), poll("abc"), true},
        {"bytes after the record", QByteArray(16, 'i'), poll("abc") + "trailing", true},
        {"result in a long form", QByteArray(16, 'i'), QByteArray::fromHex("008000") + Bix::writeByteArray("abc"),
         true},
        {"failed", QByteArray(16, 'i'), RPC::Payload<PollResponse>::encode(PollResponse(DeliverResult::Failed, "x")),
         false},
        {"unknown result", QByteArray(16, 'i'),
         RPC::Payload<PollResponse>::encode(PollResponse(DeliverResult(2), "x")), false},
        {"result above 32 bits", QByteArray(16, 'i'), QByteArray::fromHex("008080808010") + Bix::writeByteArray("x"),
         false},
        {"nothing", QByteArray(16, 'i'), QByteArray(), false},
        {"no payload", QByteArray(16, 'i'), QByteArray::fromHex("0000"), false},
        {"payload cut short", QByteArray(16, 'i'), poll("abcdef").chopped(1), false},
        {"length cut short", QByteArray(16, 'i'), QByteArray::fromHex("000080"), false},
        {"anchored root", QByteArray(16, 'i'), QByteArray::fromHex("02") + poll("abc").mid(1), false},
        {"length over the reader's limit", QByteArray(16, 'i'),
         QByteArray::fromHex("0000") + Bix::writeUint(ModelFromBix::MaxValueSize + 1) + QByteArray(64, 'z'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No value means that the shortcut does not apply, not that the packet is lost; the caller
        // then has to decode the records.
        const std::optional<QByteArray> delivery = Server::deliveryFor(c.identifier, c.response);
        ASSERT_EQ(delivery.has_value(), c.direct);
        if (!c.direct)
            continue;
        // The reference goes through the records. Bytes after the record are ignored in decoding,
        // so the direct way must leave them out of the delivery too.
        const PollResponse decoded = RPC::Payload<PollResponse>::decode(c.response);
        ASSERT_EQ(decoded.result(), DeliverResult::Success);
        EXPECT_EQ(*delivery, RPC::Payload<DeliverRequest>::encode(DeliverRequest(c.identifier, decoded.payload())));
    }
}

} // namespace RelayRecordsTestLocal
