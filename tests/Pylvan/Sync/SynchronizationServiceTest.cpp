// The two synchronization services: their procedures' identifiers, names and
// payload types, the tuple request of GetValue on the wire and through a
// handler, and which service a peer offers as a real hub tells it.
#include "Pylvan/Sync/SynchronizationService.h"
#include "Pylvan/Sync/SynchronizationService2.h"

#include "Support/Thrown.h"
#include "Wemba/Networking/Support/HubDevice.h"

#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/ServiceInfo.h"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <type_traits>
#include <vector>

namespace SynchronizationServiceTestLocal {

namespace {

// Compares what the two service types report about themselves with literals kept here, reading
// identifiers as lower-case hex so that sets and tables compare as plain byte arrays. The list of
// fourteen serves both as a set and by position, so its order matters. Later tests move from
// tables to behaviour: a GetValue request is encoded, decoded and dispatched through a protocol
// map, with CallerConnection in place of a network link, and a local hub given certificates is
// asked which service a key offers. Each test builds its own pool, map or hub.
QByteArray hexOf(const RPC::ProcedureId& id)
{
    return RPC::toByteArray(id).toHex();
}

// The fourteen identifiers in declaration order, then the two of the second
// service.
const std::vector<QByteArray> fourteen{
    "85ea59ab531849ab1d0b8ba28bb85a52", "f4600074cd1fd3785ea3ae7111c733a1", "06c49cac45da4820c0f6c5cfa258fa04",
    "a29e87b6bfa88c6da560f16728698b09", "5ecd8cd09fd0ccad708e83c195930869", "05033db56277285ad4f731fcc10d37ee",
    "9d931d5b4880f2019198d696ae8fbbef", "edb1bedbcf1a6a5424c88769619f78a1", "42e569c39078d0b53bdefa8db6e2541d",
    "1599b8c4fd00cc9fd644d10a2529a7f4", "054e26ccdc8168662fbd99f05bc7b44d", "511769957ff95b59f76da056e8281c48",
    "edba289cdb244d7d2b54b8f059c79641", "9be6d1e659958aee4fb223ae76d9b1d6"};
// Kept apart from the list above because the first service must not have these two, while the
// second must have them on top of the fourteen.
const QByteArray pushProjectInvitationHex = "8c6801c8b548b53960490c0583056370";
const QByteArray getValueHex = "764b404a2bb789b0e18e4cb36bb6f4a7";

// A std::set drops order and merges equal entries, so a comparison through it says nothing about
// which procedure has which identifier; ProceduresInTableOrder pins that by index.
std::set<QByteArray> hexSet(const RPC::ProcedureIds& ids)
{
    std::set<QByteArray> set;
    for (const RPC::ProcedureId& id : ids)
        set.insert(hexOf(id));
    return set;
}

// A connection that only names the calling device.
class CallerConnection : public RPC::Connection {
public:
    explicit CallerConnection(const PeerKey& peer) : _peer(peer) {}
    const PeerKey& peerKey() const override { return _peer; }
    // Resolves to itself, so the result is valid only as long as this connection lives.
    RPC::Connection* resolve() override { return this; }
    // The promise arrives by value and is destroyed on return, so a call sent through this
    // connection is never answered.
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return QUrl(); }

private:
    // An own copy, so the reference that peerKey() returns does not depend on the key passed to
    // the constructor.
    PeerKey _peer;
};

} // namespace

TEST(SynchronizationService, IdentifierSetsAndNames)
{
    const std::set<QByteArray> first = hexSet(SynchronizationService::identifiers());
    EXPECT_EQ(first.size(), 14u);
    EXPECT_EQ(first, std::set<QByteArray>(fourteen.begin(), fourteen.end()));
    EXPECT_EQ(first.count(pushProjectInvitationHex), 0u);
    EXPECT_EQ(first.count(getValueHex), 0u);

    // Starts from the identifiers the first service reports, so the second must hold exactly those
    // and the two extra ones, nothing else.
    std::set<QByteArray> all = first;
    all.insert(pushProjectInvitationHex);
    all.insert(getValueHex);
    // 14 + 2 = 16 holds only if neither extra identifier equals one of the fourteen.
    EXPECT_EQ(hexSet(SynchronizationService2::identifiers()).size(), 16u);
    EXPECT_EQ(hexSet(SynchronizationService2::identifiers()), all);
    // One set per process, built once.
    EXPECT_EQ(&SynchronizationService::identifiers(), &SynchronizationService::identifiers());
    EXPECT_EQ(&SynchronizationService2::identifiers(), &SynchronizationService2::identifiers());

    EXPECT_EQ(SynchronizationService::name(), "SynchronizationService");
    EXPECT_EQ(SynchronizationService2::name(), "SynchronizationService2");
}

TEST(SynchronizationService, ProceduresInTableOrder)
{
    using S = SynchronizationService;
    using S2 = SynchronizationService2;
    // Each row pairs the raw identifier with the full registered name. The row order must follow
    // the literals above, since the loop below matches them by index.
    const std::vector<std::pair<QByteArray, QByteArray>> table{
        {S::ProveUuid::identifierBytes(), "SynchronizationService::ProveUuid"},
        {S::PushInvitation::identifierBytes(), "SynchronizationService::PushInvitation"},
        {S::PushInvitationReply::identifierBytes(), "SynchronizationService::PushInvitationReply"},
        {S::GetHeadState::identifierBytes(), "SynchronizationService::GetHeadState"},
        {S::ListKeys::identifierBytes(), "SynchronizationService::ListKeys"},
        {S::GetValues::identifierBytes(), "SynchronizationService::GetValues"},
        {S::EstimateDifference::identifierBytes(), "SynchronizationService::EstimateDifference"},
        {S::ListKeysByPrefix::identifierBytes(), "SynchronizationService::ListKeysByPrefix"},
        {S::GetDeltaSize::identifierBytes(), "SynchronizationService::GetDeltaSize"},
        {S::DeltaIterate::identifierBytes(), "SynchronizationService::DeltaIterate"},
        {S::HeadUpdated::identifierBytes(), "SynchronizationService::HeadUpdated"},
        {S::GetIdentity::identifierBytes(), "SynchronizationService::GetIdentity"},
        {S::IdentityUpdated::identifierBytes(), "SynchronizationService::IdentityUpdated"},
        {S::GetAvatar::identifierBytes(), "SynchronizationService::GetAvatar"},
        {S2::PushProjectInvitation::identifierBytes(), "SynchronizationService2::PushProjectInvitation"},
        {S2::GetValue::identifierBytes(), "SynchronizationService2::GetValue"},
    };
    // Stops the test here on a wrong row count, because the loop picks the expected identifier
    // from the row number alone.
    ASSERT_EQ(table.size(), 16u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Rows 0 to 13 take the literal at the same index, row 14 is PushProjectInvitation and row
        // 15 GetValue. Row 3, GetHeadState, for example must give the literal that starts with
        // a29e.
        const QByteArray expected = i < 14 ? fourteen[i] : (i == 14 ? pushProjectInvitationHex : getValueHex);
        EXPECT_EQ(table[i].first.toHex(), expected) << i;
        // The lookup goes from the raw identifier back to the name, and the prefix tells which
        // service registered the procedure.
        EXPECT_EQ(ServiceInfo::nameFor(table[i].first), QString::fromLatin1(table[i].second)) << i;
    }

    // Checked when the test is compiled: a changed payload type breaks the build instead of
    // failing a run. Not every procedure is listed.
    static_assert(std::is_same<S::ProveUuid::RequestType, ProveUuidRequest>::value);
    static_assert(std::is_same<S::ProveUuid::ResponseType, ProveUuidResponse>::value);
    static_assert(std::is_same<S::PushInvitation::ResponseType, PylvanNone>::value);
    static_assert(std::is_same<S::GetHeadState::RequestType, HeadStateRequest>::value);
    static_assert(std::is_same<S::GetHeadState::ResponseType, HeadState>::value);
    static_assert(std::is_same<S::ListKeysByPrefix::ResponseType, ListKeysResult>::value);
    static_assert(std::is_same<S::GetDeltaSize::ResponseType, VersionDeltaSize>::value);
    static_assert(std::is_same<S::DeltaIterate::RequestType, DeltaIterator>::value);
    static_assert(std::is_same<S::HeadUpdated::RequestType, HeadState>::value);
    static_assert(std::is_same<S::HeadUpdated::ResponseType, PylvanNone>::value);
    static_assert(std::is_same<S::IdentityUpdated::RequestType, IdentityUpdatedEvent>::value);
    static_assert(std::is_same<S::GetAvatar::ResponseType, GetAvatarResponse>::value);
    static_assert(std::is_same<S2::PushProjectInvitation::RequestType, QJsonObject>::value);
    // A void response, unlike PushInvitation, whose response type is the PylvanNone record.
    static_assert(std::is_void<S2::PushProjectInvitation::ResponseType>::value);
    static_assert(std::is_same<S2::GetValue::RequestType, GetValueRequest>::value);
    static_assert(std::is_same<S2::GetValue::ResponseType, QByteArray>::value);
    // The second service has every procedure of the first.
    static_assert(std::is_same<S2::GetValues, S::GetValues>::value);
}

// The tuple on the wire: each byte array with its varint length, the
// selector as a zigzag varint, nothing around them.
TEST(SynchronizationService, GetValueRequestWireForm)
{
    const QByteArray uuid = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    QByteArray key(32, '\0');
    // Gives the key the bytes a0 to bf, all different, so a key read from a shifted position
    // cannot compare equal.
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(0xa0 + i);
    const QByteArray wire = RPC::Payload<GetValueRequest>::encode(GetValueRequest(uuid, 1, key));
    // 0x10 is the length 16, 0x02 the zigzag form of selector 1, and 0x20 the length 32, which
    // makes 1 + 16 + 1 + 1 + 32 = 51 bytes.
    EXPECT_EQ(wire, QByteArray::fromHex("10") + uuid + QByteArray::fromHex("0220") + key);

    // Read back, also with bytes after the key.
    for (const QByteArray& trailing : {QByteArray(), QByteArray("more")}) {
        const GetValueRequest back = RPC::Payload<GetValueRequest>::decode(wire + trailing);
        EXPECT_EQ(std::get<0>(back), uuid);
        EXPECT_EQ(std::get<1>(back), 1);
        EXPECT_EQ(std::get<2>(back), key);
    }
    // A length written with more varint bytes than it needs reads the same;
    // written again, it is minimal.
    const GetValueRequest padded =
        RPC::Payload<GetValueRequest>::decode(QByteArray::fromHex("9000") + uuid + QByteArray::fromHex("02a000") + key);
    // 90 00 is 0x10 with the continuation bit set, followed by a group that adds nothing, so it
    // reads as 16; a0 00 reads as 32 in the same way.
    EXPECT_EQ(padded, GetValueRequest(uuid, 1, key));
    EXPECT_EQ(RPC::Payload<GetValueRequest>::encode(padded), wire);

    const GetValueRequest negative(QByteArray(), -1, QByteArray());
    // Each empty array is a single zero length byte, and zigzag maps -1 to 1, so the whole request
    // is 00 01 00.
    EXPECT_EQ(RPC::Payload<GetValueRequest>::encode(negative), QByteArray::fromHex("000100"));

    // A length that the bytes cannot hold is refused.
    using TestSupport::thrownMessage;
    // The length says 16 but only two bytes follow.
    EXPECT_EQ(thrownMessage([] { RPC::Payload<GetValueRequest>::decode(QByteArray::fromHex("10aabb")); }),
              "Invalid size for element");
    EXPECT_FALSE(thrownMessage([] {
                     // A length of 2^40 does not fit a 32-bit int, and only twelve bytes follow.
                     // The wording of the error is left open; it only has to be there.
                     RPC::Payload<GetValueRequest>::decode(Bix::writeUint(1ULL << 40) + QByteArray(12, 'x'));
                 }).isEmpty());
    // An empty first array and selector 0 use up both bytes, so the input ends before the length
    // of the key.
    EXPECT_FALSE(thrownMessage([] { RPC::Payload<GetValueRequest>::decode(QByteArray::fromHex("0000")); }).isEmpty());
}

// A served GetValue decodes the tuple from the request and answers the bytes
// themselves.
TEST(SynchronizationService, GetValueThroughAHandler)
{
    // The map is built on this pool, so the pool is declared first and is destroyed after it.
    QThreadPool pool;
    RPC::Protocol::Map map(pool);
    const PeerKey caller = PrivateKey::random().publicKey();
    CallerConnection connection(caller);
    GetValueRequest seen;
    PeerKey seenCaller;
    ASSERT_TRUE(map.addSync<SynchronizationService2::GetValue>(
        [&](RPC::Connection& from, const GetValueRequest& request) {
            seenCaller = from.peerKey();
            seen = request;
            return QByteArray("stored value");
        }));
    const GetValueRequest request(QByteArray(16, 'u'), 0, QByteArray(32, 'k'));
    // The request goes in as encoded bytes, so the map has to decode the tuple before it can call
    // the handler.
    QFuture<QByteArray> answer = map.dispatch(SynchronizationService2::GetValue::identifierBytes(), connection,
                                              RPC::Payload<GetValueRequest>::encode(request));
    // Nothing waits between dispatch and this check: a handler added with addSync must have
    // finished by now, and the reads of seen and seenCaller below rely on it.
    ASSERT_TRUE(answer.isFinished());
    EXPECT_EQ(answer.result(), "stored value");
    EXPECT_EQ(seen, request);
    EXPECT_EQ(seenCaller, caller);
    // Lets the pool run dry before the locals that the handler captured by reference go away.
    pool.waitForDone();
}

// A peer whose certificate admits the fourteen but not the two others offers
// the first service and not the second, in whichever order they are asked:
// the hub remembers answers per service name.
TEST(SynchronizationService, PeerImplementsThroughTheLocalHub)
{
    QThreadPool pool;
    HubDevices::Device device(pool);
    CertificateDatabase& certificates = device.hub->certificates();
    // Ten seconds back, so the certificates are not dated later than the moment the hub looks at
    // them.
    const QDateTime made = QDateTime::currentDateTimeUtc().addSecs(-10);

    // Two devices with the same fourteen procedures, because each can be asked for the first time
    // only once: one is asked for the first service first, the other for the second.
    const PrivateKey firstAsked = PrivateKey::random();
    const PrivateKey secondAsked = PrivateKey::random();
    const PrivateKey both = PrivateKey::random();
    ASSERT_TRUE(certificates.addCertificate(TestCertificates::make(firstAsked, made, SynchronizationService::identifiers()),
                                            false));
    ASSERT_TRUE(certificates.addCertificate(
        TestCertificates::make(secondAsked, made, SynchronizationService::identifiers()), false));
    // This certificate carries all sixteen identifiers, which include the fourteen, so the device
    // offers both services.
    ASSERT_TRUE(
        certificates.addCertificate(TestCertificates::make(both, made, SynchronizationService2::identifiers()), false));

    const LocalHub& hub = *device.hub;
    // The name and the identifiers must belong to the same service: the answer is remembered under
    // the name, so a mixed pair would leave a wrong one behind.
    auto offers = [&](const PrivateKey& peer, bool second) {
        return second ? hub.peerImplements(peer.publicKey(), SynchronizationService2::name(),
                                           SynchronizationService2::identifiers())
                      : hub.peerImplements(peer.publicKey(), SynchronizationService::name(),
                                           SynchronizationService::identifiers());
    };
    // The second round repeats questions already answered in the first. An answer remembered for
    // the peer alone would turn the true for the first service into a true for the second.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(offers(firstAsked, false)) << round;
        EXPECT_FALSE(offers(firstAsked, true)) << round;
        EXPECT_FALSE(offers(secondAsked, true)) << round;
        EXPECT_TRUE(offers(secondAsked, false)) << round;
        EXPECT_TRUE(offers(both, true)) << round;
        EXPECT_TRUE(offers(both, false)) << round;
    }
    // A device the hub knows nothing of offers neither.
    EXPECT_FALSE(offers(PrivateKey::random(), false));
    // Another fresh key, so no answer remembered from the line above can play a part.
    EXPECT_FALSE(offers(PrivateKey::random(), true));
}

} // namespace SynchronizationServiceTestLocal
