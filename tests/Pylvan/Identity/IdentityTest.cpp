/*
 * Checks what makes an Identity valid: a signature over its fields, limits on their content, a
 * plausible signing time and, for an identity that belongs to an access control list, a signer who
 * is an accepted administrator there. The usual pattern is to start from a valid identity, edit
 * it, sign it again so that the signature is not the reason for a refusal, and compare the logged
 * Error messages. Because an edit voids the signature, signing has to come last. Further tests
 * cover the phone number kept among the extensions, verified email addresses and the Bix form.
 */
#include "Pylvan/Access/AccessControlFixture.h"
#include "IdentityFixture.h"
#include "Support/LogCapture.h"

#include "Pylvan/Identity/Identity.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QMetaType>

namespace IdentityTestLocal {

namespace {

using IdentityFixture::deviceIdentity;
using IdentityFixture::signedAt;
using TestSupport::LogCapture;

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override { Cryptography::init(); }

    // valid() of the identity changed by the edit and signed again; the
    // Error messages it logged.
    QStringList refusals(const std::function<void(Identity&)>& edit)
    {
        // The starting point is valid and the edited identity is signed again, so a refusal comes
        // from the edited value. Without the second signing, an edit would be reported as an
        // invalid signature.
        Identity identity = deviceIdentity("Ann", key);
        edit(identity);
        identity.sign(key);
        // Capturing starts after the edit and the signing, so that what these may log is not
        // counted.
        LogCapture capture;
        const bool valid = identity.valid();
        QStringList errors;
        for (const LogEvent& event : capture.events()) {
            if (event.severity == Severity::Error)
                errors << event.message();
        }
        // Checked for every edit passed in: valid() returns false exactly when it has logged an
        // Error.
        EXPECT_EQ(valid, errors.isEmpty()) << errors.join('|').toStdString();
        return errors;
    }

    const PrivateKey key = PrivateKey::random();
};

// The uuid is derived, not stored as such: empty with neither source, the signer's 32-byte key
// once signed, and the list uuid as soon as one is set.
TEST_F(IdentityTest, UuidIsTheListUuidOrTheSignerKey)
{
    Identity identity;
    identity.name("Ann");
    EXPECT_TRUE(identity.uuid().isEmpty());
    identity.sign(key);
    EXPECT_EQ(identity.uuid(), key.publicKey().encode());
    EXPECT_EQ(identity.uuid().size(), 32);

    const QByteArray listUuid(16, '\x42');
    identity.aclUuid(listUuid);
    EXPECT_EQ(identity.uuid(), listUuid);
    // A new signer would change a uuid taken from the key. With a list uuid, different
    // administrators can sign the same identity.
    identity.sign(PrivateKey::random());
    EXPECT_EQ(identity.uuid(), listUuid);
}

// Edits one field at a time after signing, expects the signature to fail, then signs again and
// expects success. The values in the table must therefore be acceptable in themselves, or the last
// check of the loop would fail. A field added to Identity needs a row here to be covered.
TEST_F(IdentityTest, EveryFieldIsSigned)
{
    const std::vector<std::pair<const char*, std::function<void(Identity&)>>> edits = {
        {"aclUuid", [](Identity& i) { i.aclUuid(QByteArray(16, '\x01')); }},
        {"type", [](Identity& i) { i.type(IdentityType::Team); }},
        {"name", [](Identity& i) { i.name("Bob"); }},
        {"description", [](Identity& i) { i.description("more"); }},
        {"avatarKey", [](Identity& i) { i.avatarKey("avatar"); }},
        {"emailAddress", [](Identity& i) { i.emailAddress("ann@example.com"); }},
        {"verifiedEmailAddresses",
         [](Identity& i) { i.verifiedEmailAddresses({VerifiedEmailAddress("ann@example.com", {}, {}, {})}); }},
        {"extensions", [](Identity& i) { i.setPhoneNumber("+41 00 000 00 00"); }},
    };
    for (const auto& edit : edits) {
        Identity identity = deviceIdentity("Ann", key);
        ASSERT_TRUE(identity.valid());
        edit.second(identity);
        LogCapture capture;
        EXPECT_FALSE(identity.valid()) << edit.first;
        EXPECT_TRUE(capture.contains(Severity::Error, "Invalid signature for Identity.")) << edit.first;
        // Exactly one Error shows that the signature is the sole complaint.
        EXPECT_EQ(capture.count(Severity::Error), 1) << edit.first;
        identity.sign(key);
        EXPECT_TRUE(identity.valid()) << edit.first;
    }
    // With no signature at all the message is the same as for a wrong one.
    Identity unsignedIdentity;
    unsignedIdentity.name("Ann");
    LogCapture capture;
    EXPECT_FALSE(unsignedIdentity.valid());
    EXPECT_TRUE(capture.contains(Severity::Error, "Invalid signature for Identity."));
}

// An empty second string means the name is accepted. Letters and digits of many scripts pass,
// while currency signs, emoji, control characters and a lone surrogate do not. An empty name
// shares its message with one that is too long.
TEST_F(IdentityTest, NameRules)
{
    const QString tooLong = "Identity name is not set or is too long.";
    const QString spaces = "Identity name contains double or unnecessary white spaces.";
    const QString character = "Invalid character detected for Identity name.";
    const std::vector<std::pair<QString, QString>> cases = {
        {QString(100, 'a'), ""},
        {QString(101, 'a'), tooLong},
        {"", tooLong},
        {"Ann Lee", ""},
        {" Ann", spaces},
        {"Ann ", spaces},
        {"a  b", spaces},
        {"a\tb", spaces},
        {"a\nb", spaces},
        {QString::fromUtf8("Zoë Ærø 李小龍 Ωμέγα ١٢٣"), ""},
        {"O'Neil-Smith (work) #2 @home!?", ""},
        {QString::fromUtf8("€"), character},
        {QString::fromUtf8("Ann €"), character},
        {QString::fromUtf8("Ann 😀"), character},
        {QString("Ann") + QChar(0x01), character},
        {QString("Ann") + QChar(0x7f), character},
        {QString::fromUtf8("Ann ©"), character},
        {QString("Ann") + QChar(0xd800), character},
    };
    for (const auto& c : cases) {
        const QStringList errors = refusals([&](Identity& i) { i.name(c.first); });
        // The whole list is compared, so a bad name must give one message and no more. A tab or
        // line break inside a name is reported as white space, not as an invalid character.
        EXPECT_EQ(errors, c.second.isEmpty() ? QStringList() : QStringList{c.second}) << c.first.toStdString();
    }
}

// Tests each limit at its last allowed value and one beyond: 300 and 301 characters of
// description, 10 and 11 verified addresses.
TEST_F(IdentityTest, DescriptionEmailAndVerifiedAddressLimits)
{
    const QString tooLongDescription = "Identity description is too long.";
    const QString tooLongEmail = "Identity email address it too long.";
    const QString badEmail = "Invalid email address for ";
    const QString tooMany = "Too many verified email addresses for Identity.";
    // Builds addresses without signatures. That is enough here because the identity's own check
    // looks at how many there are, not at whether they are verified.
    const auto addresses = [](int count) {
        List<VerifiedEmailAddress> list;
        for (int i = 0; i < count; ++i)
            list.append(VerifiedEmailAddress(QString("a%1@example.com").arg(i), QByteArray(32, 'k'), {}, {}));
        return list;
    };
    // In the first email row that is too long, 89 letters and the 12 characters of "@example.com"
    // make 101, so a well-formed address fails on length alone.
    const std::vector<std::pair<std::function<void(Identity&)>, QString>> cases = {
        {[](Identity& i) { i.description(QString(300, 'd')); }, ""},
        {[](Identity& i) { i.description(QString(301, 'd')); }, tooLongDescription},
        {[](Identity& i) { i.emailAddress(""); }, ""},
        {[](Identity& i) { i.emailAddress("ann@example.com"); }, ""},
        // Too long is refused before the form is looked at.
        {[](Identity& i) { i.emailAddress(QString(89, 'a') + "@example.com"); }, tooLongEmail},
        {[](Identity& i) { i.emailAddress(QString(101, 'a')); }, tooLongEmail},
        {[](Identity& i) { i.emailAddress("not an address"); }, badEmail},
        {[&](Identity& i) { i.verifiedEmailAddresses(addresses(10)); }, ""},
        {[&](Identity& i) { i.verifiedEmailAddresses(addresses(11)); }, tooMany},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const QStringList errors = refusals(cases[n].first);
        ASSERT_LE(errors.size(), 1) << n;
        // value(0) gives an empty string for an empty list, which matches the rows that expect
        // acceptance. The assertion before it makes sure no second message is overlooked.
        EXPECT_EQ(errors.value(0), cases[n].second) << n;
    }
}

// The signatures are correct for their times, so the timestamp is the one thing that can be
// refused. Midnight UTC on 6 July 2015 still fails and 9 July passes; the table does not settle
// the days between.
TEST_F(IdentityTest, SigningTimeMustBeSetAndAfterTheSixthOfJuly2015)
{
    const Identity identity = deviceIdentity("Ann", key);
    const std::vector<std::pair<QDateTime, bool>> cases = {
        {QDateTime(QDate(2015, 7, 6), QTime(0, 0), Qt::UTC), false},
        {QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC), false},
        {QDateTime(QDate(2015, 7, 9), QTime(0, 0), Qt::UTC), true},
        {QDateTime(QDate(2031, 1, 1), QTime(0, 0), Qt::UTC), true},
    };
    for (const auto& c : cases) {
        // Identity::sign offers no choice of time, hence signedAt, which puts the given time into
        // both the digest and the signature.
        const Identity old = signedAt(identity, key, c.first);
        LogCapture capture;
        EXPECT_EQ(old.valid(), c.second) << c.first.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(capture.contains(Severity::Error, "Invalid timestamp for Identity."), !c.second);
    }
}

// A class of its own because GoogleTest wants one fixture class per suite. The keys, uuid, root,
// join(), invite() and listOf() used below come from AclTest.
class IdentityListTest : public AclFixture::AclTest {};

// valid(list) asks more than valid(): the identity must carry the uuid of the list, and its signer
// must be a member who is Administrator and has accepted the invitation.
TEST_F(IdentityListTest, ValidForAListOnlyWhenSignedByAnAcceptedAdministrator)
{
    const PrivateKey participantDevice = PrivateKey::random();
    const AclFixture::Invited participant = join(rootKey, participantDevice, AccessControlListRole::Participant, uuid);
    const PrivateKey invitedDevice = PrivateKey::random();
    // Has the right role, but was invited and has not joined, so it is in the list without being
    // able to sign for it.
    const AclFixture::Invited invitedAdministrator =
        invite(rootKey, invitedDevice, AccessControlListRole::Administrator, uuid);
    const AccessControl list = listOf(uuid, {root, participant.member, invitedAdministrator.member});
    ASSERT_TRUE(list.isValid());

    Identity identity;
    identity.name("Project");
    identity.aclUuid(uuid);
    identity.sign(owner);
    EXPECT_TRUE(identity.valid(list));

    Identity withoutList = identity;
    withoutList.aclUuid(QByteArray());
    // Signed again after the uuid was cleared, so that the missing uuid is the reason for the
    // refusal and not a broken signature.
    withoutList.sign(owner);
    {
        LogCapture capture;
        EXPECT_FALSE(withoutList.valid(list));
        // An identity without a list uuid is turned down without an Error, whereas the uuid of
        // another list is logged as a mismatch.
        EXPECT_EQ(capture.count(Severity::Error), 0);
    }
    Identity otherList = identity;
    otherList.aclUuid(QByteArray(16, '\x07'));
    otherList.sign(owner);
    {
        LogCapture capture;
        EXPECT_FALSE(otherList.valid(list));
        EXPECT_TRUE(capture.contains(Severity::Error, "AccessControl uuid mismatch."));
    }
    // An accepted Participant, an Administrator who has not accepted, and a stranger.
    for (const PrivateKey& signer : {participantDevice, invitedDevice, PrivateKey::random()}) {
        Identity bySomeoneElse = identity;
        bySomeoneElse.sign(signer);
        // The signature as such is good, which proves that the next refusal is due to who signed.
        EXPECT_TRUE(bySomeoneElse.valid());
        EXPECT_FALSE(bySomeoneElse.valid(list));
    }
    // The opposite case: the signer is accepted, but the content no longer matches the signature.
    Identity changed = identity;
    changed.description("changed after signing");
    EXPECT_FALSE(changed.valid(list));
}

// Extensions are kept as encoded byte arrays, so the set can hold two of the same name as well as
// bytes that do not decode. Setting the phone number must tidy this up to a single entry.
TEST_F(IdentityTest, PhoneNumberIsTheOneExtensionOfItsName)
{
    Identity identity = deviceIdentity("Ann", key);
    EXPECT_TRUE(identity.phoneNumber().isNull());

    const Extension other("colour", "blue", 1);
    identity.setExtensions({Extension("phoneNumber", "111", 0), Extension("phoneNumber", "222", 0), other});
    identity.extensions(identity.extensions() << QByteArray("not an extension"));
    {
        LogCapture capture;
        // Four entries are held, but the one that cannot be decoded is left out of the result and
        // logged as a Bug.
        EXPECT_EQ(identity.decodedExtensions().size(), 3);
        EXPECT_TRUE(capture.contains(Severity::Bug, "ByteArray is not from type Extension."));
    }
    identity.setPhoneNumber(QString::fromUtf8("+41 44 555 66 77 ☎"));
    EXPECT_EQ(identity.phoneNumber(), QString::fromUtf8("+41 44 555 66 77 ☎"));
    const Set<Extension> decoded = identity.decodedExtensions();
    // Both old phone numbers gave way to the new one, and the undecodable entry is gone too. The
    // unrelated extension is kept.
    EXPECT_EQ(decoded.size(), 2);
    EXPECT_TRUE(decoded.contains(other));
    EXPECT_EQ(identity.extensions().size(), 2);
    EXPECT_FALSE(identity.extensions().contains("not an extension"));
    EXPECT_EQ(identity.extensions(),
              (Set<QByteArray>{ModelToBix::convert(other, true),
                               ModelToBix::convert(Extension("phoneNumber", QString::fromUtf8("+41 44 555 66 77 ☎").toUtf8(), 0), true)}));

    // The value is read up to its first zero byte.
    identity.setExtensions({Extension("phoneNumber", QByteArray("123\0" "456", 7), 0)});
    // The literal above is split because "\0456" would be read as the octal escape \045 followed
    // by 6. The length 7 counts 3 + 1 + 3 bytes, since a plain C string would end at the zero.
    EXPECT_EQ(identity.phoneNumber(), "123");
}

// An address the identity's owner has signed with the device key is not verified: the signature
// does not satisfy the trusted service keys.
TEST_F(IdentityTest, NoEmailAddressCountsAsVerified)
{
    Identity identity = deviceIdentity("Ann", key);
    List<VerifiedEmailAddress> addresses;
    for (int i = 0; i < 10; ++i) {
        VerifiedEmailAddress address(QString("a%1@example.com").arg(i), key.publicKey().encode(), {}, {});
        address.signature(Signature::sign(address, key));
        EXPECT_FALSE(address.valid(key.publicKey(), TrustedServicePublicKeys::hardCodedDefaults(false)));
        addresses.append(address);
    }
    identity.verifiedEmailAddresses(addresses);
    identity.sign(key);
    // Unverified addresses do not make the identity invalid. Ten is the largest number allowed, so
    // the count does not interfere.
    EXPECT_TRUE(identity.valid());
    EXPECT_FALSE(identity.hasVerifiedEmailAddress(TrustedServicePublicKeys::hardCodedDefaults(false)));
}

// Writes an identity to Bix and reads it back. The signature is computed over this form, so a
// field lost or changed on the way would make the copy invalid.
TEST_F(IdentityTest, BixFormKeepsEveryFieldAndTheSignature)
{
    Identity identity(QByteArray(), IdentityType::Conglomerate, "Ann", "desc", "avatar", "ann@example.com",
                      {VerifiedEmailAddress("ann@example.com", QByteArray(32, 'k'), {}, {"x"})}, {}, {});
    identity.setPhoneNumber("123");
    identity.sign(key);
    const QByteArray bytes = ModelToBix::convert(identity, true);
    // The leading bytes are pinned as a literal, because a change in them would go unnoticed as
    // long as writer and reader changed together.
    EXPECT_EQ(bytes.left(16), QByteArray::fromHex("05a7c47543968c5e27cf091947dfbf23"));
    const ModelObject read = ModelFromBix::read(Identity::objectInfo(), bytes, true);
    // The reader returns a general ModelObject, and the static_cast below is correct only for this
    // type, so the test stops here on a mismatch.
    ASSERT_EQ(read.constData()->typeId(), Identity::Type);
    const Identity back(static_cast<const Identity::Data*>(read.constData().get()));
    EXPECT_EQ(back, identity);
    EXPECT_TRUE(back.valid());
    EXPECT_EQ(back.type(), IdentityType::Conglomerate);
    // Encoding must be repeatable: signatures are checked against newly encoded bytes, so the copy
    // has to give the same ones.
    EXPECT_EQ(ModelToBix::convert(back, true), bytes);
    EXPECT_EQ(Enum::names<IdentityType>(), (QStringList{"Undefined", "Device", "User", "Team", "BusinessUnit",
                                                        "Organization", "Conglomerate"}));
    EXPECT_EQ(VerifiedEmailAddress::TypeIdentifier, QByteArray::fromHex("083f991b465aa93e6e86a253cba63c65"));
    // Looking a type up by name gives UnknownType unless it has been registered with Qt's meta
    // type system.
    EXPECT_NE(QMetaType::type("Identity"), QMetaType::UnknownType);
}

} // namespace

} // namespace IdentityTestLocal
