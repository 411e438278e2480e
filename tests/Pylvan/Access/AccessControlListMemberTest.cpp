/*
 * Checks the member and invitation records as plain data: their identifiers and field order, their
 * Bix encoding, the target union, the storing of times in UTC and the sort order. Most tests build
 * a member, encode it with ModelToBix and, where a round trip matters, read it back through
 * `readMember` to compare both the object and its bytes. Signatures are filler bytes and no list
 * is involved, so nothing here asks whether a member is valid. The tests share no state, and the
 * helpers build their values anew on each call.
 */
#include "Pylvan/Access/AccessControlListInvitation.h"
#include "Pylvan/Access/AccessControlListMember.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Model/UnionInfo.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace AccessControlListMemberTestLocal {

namespace {

// Decodes to the general record first and looks at its type before the cast, because `static_cast`
// does not check anything itself. Bytes that yield another type give an empty member, which then
// fails the comparison in the calling test.
AccessControlListMember readMember(const QByteArray& bytes)
{
    const ModelObject record = ModelFromBix::read(AccessControlListMember::objectInfo(), bytes, true);
    if (record.constData()->typeId() != AccessControlListMember::Type)
        return AccessControlListMember();
    return AccessControlListMember(static_cast<const AccessControlListMember::Data*>(record.constData().get()));
}

// The time is fixed and has odd milliseconds, so a loss of precision in the encoding would show.
// The fill character differs between the signatures of a member, which makes exchanged signature
// fields visible.
Signature someSignature(char fill)
{
    return Signature(QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC), QByteArray(32, fill),
                     QByteArray(96, fill), {});
}

// A member with every field set; the target is a weak invitation.
AccessControlListMember filledMember()
{
    // The library is initialised before the first key is drawn. Key and ciphertext are random, so
    // the encoded member differs from run to run and can be compared with its own bytes but not
    // with a fixed text.
    Cryptography::init();
    const PrivateKey creator = PrivateKey::random();
    EncryptedByteArray invitation;
    invitation.setValue("invitation", creator, Set<PublicKey>{creator.publicKey()});
    return AccessControlListMember(QByteArray(16, 'u'), PublicKeyObject(QByteArray(32, 'p')),
                                   AccessControlListRole::Participant, WeakInvitation("someone@example.org"),
                                   QDateTime::fromMSecsSinceEpoch(1800000000000, Qt::UTC), invitation,
                                   someSignature('1'), InvitationResponse::Accepted, QByteArray(104, 'k'),
                                   someSignature('2'), someSignature('3'), someSignature('4'),
                                   Set<QByteArray>{"b-extension", "a-extension"});
}

// The union header of the target in the Bix form without type identifier of
// a member whose earlier fields are short: record header, aclUuid (empty),
// invitationPublicKey (record header and the byte "k"), role, then the
// target.
char targetHeader(const InvitationTarget& target)
{
    // The key is one byte and the uuid is empty, which keeps the fields before the target at a
    // known length. Leaving out the type identifier saves another 16 bytes in front.
    const QByteArray bytes = ModelToBix::convert(
        AccessControlListMember().invitationPublicKey(PublicKeyObject("k")).target(target), false);
    // Read byte by byte: 00 record header, 00 empty uuid, 00 header of the key record, 01 its
    // length, 6b the letter k, 00 the role. That makes six bytes, so the target's header is at
    // index 6. Should the layout shift, this check reports it before a wrong byte is compared.
    EXPECT_EQ(bytes.left(6).toHex(), "000000016b00");
    return bytes.at(6);
}

} // namespace

// Fixes what stored and exchanged records depend on: the identifiers, and the names and order of
// fields, union alternatives and enum values. A change that fails here also changes how existing
// data is read.
TEST(AccessControlListRecords, TypeIdentifiersAndDescriptions)
{
    const std::vector<std::pair<QByteArray, QByteArray>> identifiers = {
        {AccessControlListMember::TypeIdentifier, "b6b61d256691f05b9c2a8a116eabc3e7"},
        {AccessControlListInvitation::TypeIdentifier, "0b83deb389925edafc68c95d15c6a151"},
        {DeviceInvitation::TypeIdentifier, "9a568a3996a1c569e48d4a71b110ae64"},
        {ReferenceInvitation::TypeIdentifier, "4de015e0221941047277a30f78301ee7"},
        {WeakInvitation::TypeIdentifier, "66f44441338985422ebe801477f2eedf"},
    };
    for (const auto& [identifier, hex] : identifiers)
        EXPECT_EQ(identifier.toHex(), hex);
    // With the flag set, the encoding begins with the 16 bytes of the type identifier, even for an
    // empty member.
    EXPECT_EQ(ModelToBix::convert(AccessControlListMember(), true).left(16).toHex(),
              "b6b61d256691f05b9c2a8a116eabc3e7");

    const ObjectInfo info = AccessControlListMember::objectInfo();
    EXPECT_EQ(info.name(), "AccessControlListMember");
    // Fatal on purpose, since the lines below index into the field list up to 12.
    ASSERT_EQ(info.fields().size(), 13);
    const QStringList names = {"aclUuid", "invitationPublicKey", "role", "target", "validUntil",
                               "encryptedInvitation", "inviterSignature", "response", "encryptedInvitationKey",
                               "responseDeviceSignature", "responseInvitationSignature", "endSignature",
                               "extensions"};
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(info.fields().at(i).name(), names.at(i));
    EXPECT_EQ(info.fields().at(12).fieldRank(), FieldRank::Set);

    // Index 3 is the target in the name list above. Its element type describes the union, and the
    // order of the alternatives there decides their number in the encoding.
    const UnionInfo target = info.fields().at(3).elementType().value<UnionInfo>();
    EXPECT_EQ(target.name(), "InvitationTarget");
    ASSERT_EQ(target.types().size(), 3);
    EXPECT_EQ(target.types().at(0).name(), "DeviceInvitation");
    EXPECT_EQ(target.types().at(1).name(), "ReferenceInvitation");
    EXPECT_EQ(target.types().at(2).name(), "WeakInvitation");

    EXPECT_EQ(Enum::names<AccessControlListRole>(),
              QStringList({"Uninvited", "Facilitator", "Observer", "Participant", "Administrator"}));
    EXPECT_EQ(Enum::names<InvitationResponse>(), QStringList({"Invited", "Accepted", "Rejected"}));
}

// An empty member carries no data of its own: the pointer comparison shows that it refers to the
// one shared empty instance.
TEST(AccessControlListRecords, DefaultMemberIsTheSharedEmptyInstance)
{
    const AccessControlListMember member;
    EXPECT_TRUE(member.isEmpty());
    EXPECT_EQ(member, AccessControlListMember());
    EXPECT_EQ(member.constData().get(), AccessControlListMember::Data::empty());
    EXPECT_EQ(member.role(), AccessControlListRole::Uninvited);
    EXPECT_EQ(member.response(), InvitationResponse::Invited);
    EXPECT_EQ(member.target().type(), InvitationTarget::None);
    // No target has the number 3, one past the three alternatives 0 to 2. Code that uses the
    // number as an index has to rule this value out first.
    EXPECT_EQ(InvitationTarget::Types(member.target()), 3);
    EXPECT_TRUE(member.validUntil().isNull());
    EXPECT_TRUE(member.inviterSignature().isEmpty());
    EXPECT_TRUE(member.extensions().isEmpty());
}

// The number of an alternative differs between memory and encoding. In the bytes, no target is 0
// and the others are counted from 1 and doubled: Weak is 2 in memory and (2 + 1) * 2 = 6 in the
// header.
TEST(AccessControlListRecords, UnionIndexOfEachTargetKind)
{
    EXPECT_EQ(targetHeader(InvitationTarget()), 0);
    EXPECT_EQ(targetHeader(DeviceInvitation(PublicKeyObject(QByteArray(32, 'd')))), 2 * 1);
    EXPECT_EQ(targetHeader(ReferenceInvitation(QByteArray(16, 'r'))), 2 * 2);
    EXPECT_EQ(targetHeader(WeakInvitation("someone")), 2 * 3);

    // Even an alternative without content sets the kind, so an empty WeakInvitation is still
    // different from no target.
    EXPECT_EQ(InvitationTarget(DeviceInvitation()).type(), InvitationTarget::Device);
    EXPECT_EQ(InvitationTarget(ReferenceInvitation()).type(), InvitationTarget::Reference);
    EXPECT_EQ(InvitationTarget(WeakInvitation()).type(), InvitationTarget::Weak);
    EXPECT_EQ(int(InvitationTarget(DeviceInvitation())), 0);
    EXPECT_EQ(int(InvitationTarget(ReferenceInvitation())), 1);
    EXPECT_EQ(int(InvitationTarget(WeakInvitation())), 2);
    EXPECT_EQ(int(InvitationTarget()), 3);
}

// Comparing the objects shows that no field was lost, and encoding the read member again shows
// that the bytes are reproduced exactly, which matters for data that is signed.
TEST(AccessControlListRecords, MemberWithWeakTargetRoundTrips)
{
    const AccessControlListMember member = filledMember();
    const QByteArray bytes = ModelToBix::convert(member, true);
    const AccessControlListMember read = readMember(bytes);
    EXPECT_EQ(read, member);
    EXPECT_EQ(ModelToBix::convert(read, true), bytes);

    EXPECT_EQ(read.target().type(), InvitationTarget::Weak);
    EXPECT_EQ(InvitationTarget::Types(read.target()), 2);
    EXPECT_EQ(WeakInvitation(read.target()).addressee(), "someone@example.org");
    EXPECT_EQ(read.role(), AccessControlListRole::Participant);
    EXPECT_EQ(read.response(), InvitationResponse::Accepted);
    EXPECT_EQ(read.validUntil(), member.validUntil());
    EXPECT_EQ(read.validUntil().timeSpec(), Qt::UTC);
    EXPECT_EQ(read.endSignature(), someSignature('4'));
    EXPECT_EQ(read.extensions(), (Set<QByteArray>{"a-extension", "b-extension"}));

    // The extensions are written in sorted order, whatever order they were added in.
    AccessControlListMember reordered = member;
    // The same two extensions, listed the other way round from `filledMember`, must give identical
    // bytes.
    reordered.extensions(Set<QByteArray>{"a-extension", "b-extension"});
    EXPECT_EQ(ModelToBix::convert(reordered, true), bytes);
}

TEST(AccessControlListRecords, EveryTargetKindRoundTrips)
{
    // The case without a target is included. The weak addressee has 201 characters, one more than
    // `emailInvitation` lets through, and comes back whole: the limit belongs to that call and not
    // to the record.
    const QList<InvitationTarget> targets = {InvitationTarget(), DeviceInvitation(PublicKeyObject(QByteArray(32, 'd'))),
                                             ReferenceInvitation(QByteArray(16, 'r')), WeakInvitation(QString(201, 'w'))};
    for (const InvitationTarget& target : targets) {
        const AccessControlListMember member = AccessControlListMember().aclUuid(QByteArray(16, 'u')).target(target);
        const AccessControlListMember read = readMember(ModelToBix::convert(member, true));
        EXPECT_EQ(read.target(), target);
        EXPECT_EQ(read.target().type(), target.type());
        EXPECT_EQ(read, member);
    }
}

TEST(AccessControlListRecords, ValidUntilIsStoredInUtc)
{
    // The zone is 7200 seconds, two hours, ahead of UTC, so 12:30:15.250 local is stored as
    // 10:30:15.250.
    const QDateTime local(QDate(2030, 6, 1), QTime(12, 30, 15, 250), QTimeZone(7200));
    AccessControlListMember member;
    member.validUntil(local);
    EXPECT_EQ(member.validUntil().timeSpec(), Qt::UTC);
    // QDateTime compares moments and not clock readings, so this holds although the two show
    // different hours.
    EXPECT_EQ(member.validUntil(), local);
    EXPECT_EQ(member.validUntil().time(), QTime(10, 30, 15, 250));

    QDateTime moved = local;
    // Passing a temporary may select another overload of the setter, so the conversion is checked
    // for that way in as well.
    member.validUntil(std::move(moved));
    EXPECT_EQ(member.validUntil().offsetFromUtc(), 0);
    EXPECT_EQ(member.validUntil().time(), QTime(10, 30, 15, 250));

    // The all-fields constructor goes through the same setter.
    const AccessControlListMember constructed({}, {}, AccessControlListRole::Observer, {}, local, {}, {},
                                              InvitationResponse::Invited, {}, {}, {}, {}, {});
    EXPECT_EQ(constructed.validUntil().timeSpec(), Qt::UTC);
    // Encoding the local time must give the same bytes as encoding the time converted by hand, so
    // the sender's zone leaves no trace in the record.
    EXPECT_EQ(ModelToBix::convert(constructed, true), ModelToBix::convert(AccessControlListMember(constructed).validUntil(local.toUTC()), true));
}

TEST(AccessControlListRecords, TargetTakesOnlyItsAlternatives)
{
    const WeakInvitation weak("someone");
    InvitationTarget target = weak;
    EXPECT_EQ(target.type(), InvitationTarget::Weak);
    // Assigning a record that is no alternative of the union does not keep the weak invitation
    // held before; it leaves the target without a value.
    target = AccessControlListInvitation("name", "creator", {}, QByteArray(64, 'k'), {});
    EXPECT_EQ(target.type(), InvitationTarget::None);
    EXPECT_EQ(target.value(), ModelObject());
    target = PublicKeyObject(QByteArray(32, 'p'));
    EXPECT_EQ(target.type(), InvitationTarget::None);

    // Taking out an alternative of another kind gives that record's empty instance.
    const InvitationTarget held = weak;
    EXPECT_TRUE(DeviceInvitation(held).isEmpty());
    EXPECT_EQ(DeviceInvitation(held), DeviceInvitation());
    EXPECT_TRUE(ReferenceInvitation(held).isEmpty());
    EXPECT_EQ(WeakInvitation(held), weak);

    // Setting by index: the alternatives and the untyped empty record are
    // taken, anything else is refused and leaves the target as it was.
    AccessControlListMember member;
    member.target(weak);
    const int index = AccessControlListMember::Field_target;
    // Setting through the index behaves differently from the assignment above: a wrong type is
    // reported with false and the earlier target stays.
    EXPECT_FALSE(member.data()->set(index, QVariant(AccessControlListInvitation("n", "c", {}, {}, {}))));
    EXPECT_FALSE(member.data()->set(index, QVariant(Signature())));
    EXPECT_FALSE(member.data()->set(index, QVariant(QByteArray("bytes"))));
    EXPECT_EQ(WeakInvitation(member.target()), weak);
    const DeviceInvitation device(PublicKeyObject(QByteArray(32, 'd')));
    EXPECT_TRUE(member.data()->set(index, QVariant(device)));
    EXPECT_EQ(DeviceInvitation(member.target()), device);
    EXPECT_EQ(ModelObject::fromQVariant(member.data()->get(index)), device);
    // An untyped empty record is the way to clear the target by index, and it counts as success.
    EXPECT_TRUE(member.data()->set(index, QVariant(ModelObject())));
    EXPECT_EQ(member.target().type(), InvitationTarget::None);
}

// Five members differ in one or two fields each, first compared in pairs and then sorted together
// from a mixed start.
TEST(AccessControlListRecords, MembersOrderFieldByField)
{
    const AccessControlListMember base = AccessControlListMember().aclUuid(QByteArray(16, 'b'));
    // Shorter byte arrays first, then bytewise.
    const AccessControlListMember shorter = AccessControlListMember().aclUuid(QByteArray(15, 'z'));
    const AccessControlListMember bytewise = AccessControlListMember().aclUuid(QByteArray(16, 'a'));
    // An earlier field decides before a later one.
    const AccessControlListMember higherRole = AccessControlListMember(base).role(AccessControlListRole::Administrator);
    // Role comes before response in the field order. Against `higherRole` the lower role decides,
    // although Rejected is the greater response; against `base` the role is already greater, so
    // the response is not needed.
    const AccessControlListMember laterResponse =
        AccessControlListMember(base).role(AccessControlListRole::Facilitator).response(InvitationResponse::Rejected);

    // Length goes before content: 15 bytes of z sort before 16 bytes of b, although z is the
    // greater letter.
    EXPECT_LT(shorter.compare(base), 0);
    EXPECT_LT(bytewise.compare(base), 0);
    EXPECT_LT(base.compare(higherRole), 0);
    EXPECT_LT(laterResponse.compare(higherRole), 0);
    EXPECT_GT(laterResponse.compare(base), 0);

    Set<AccessControlListMember> members{higherRole, base, laterResponse, shorter, bytewise};
    const List<AccessControlListMember> sorted = members.sorted();
    EXPECT_EQ(sorted, (List<AccessControlListMember>{shorter, bytewise, base, laterResponse, higherRole}));
}

} // namespace AccessControlListMemberTestLocal
