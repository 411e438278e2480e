// Invitations carried with their invitation key: the text form of an
// unencrypted invitation and the entries of a pending one.
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Access/UnencryptedInvitation.h"

#include "Pylvan/Access/AccessControl.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

namespace InvitationCarrierTestLocal {

namespace {

using TestSupport::thrownMessage;

using Role = AccessControlListRole;

// Gives the tests two invitations out of one access control list: one sent to an e-mail address,
// which has no device behind it yet, and one made for the public key of invitee. The two must not
// be mixed up: the first is answered with the key carried along with it, the second with the
// device's own private key.
class InvitationCarrierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        email = acl.emailInvitation("owner", "project", Role::Participant, "guest@example.org", owner);
        device = acl.deviceInvitation("owner", "project", Role::Observer, invitee.publicKey(), owner);
    }

    // Builds an entry byte for byte as a pending invitation stores it: an extension record with
    // its type identifier in front. Since the set of entries holds plain bytes, a test can compare
    // the whole set with what this returns; a different mandatory value would already make the
    // bytes differ.
    static QByteArray entry(const QString& name, const QByteArray& value, qint64 mandatory = 0)
    {
        return ModelToBix::convert(Extension(name, value, mandatory), true);
    }

    const PrivateKey owner = PrivateKey::random();
    const PrivateKey invitee = PrivateKey::random();
    // Members are initialized in the order of their declaration, so owner has to stay above acl,
    // which is constructed from it.
    AccessControl acl{owner};
    UnencryptedInvitation email;
    AccessControlListMember device;
};

TEST_F(InvitationCarrierTest, TheTextFormIsUrlSafeAndReadsBack)
{
    // A single text could lack "+" and "/" by chance even in the ordinary Base64 alphabet. Sixteen
    // different invitations make such luck very unlikely, and from i = 10 on the address is one
    // character longer.
    for (int i = 0; i < 16; ++i) {
        const UnencryptedInvitation invitation =
            acl.emailInvitation("owner", "project", Role::Observer, QStringLiteral("guest%1@example.org").arg(i), owner);
        const QString text = invitation.toBase64Encoded();
        EXPECT_FALSE(text.contains(QLatin1Char('=')));
        EXPECT_FALSE(text.contains(QLatin1Char('+')));
        EXPECT_FALSE(text.contains(QLatin1Char('/')));
        EXPECT_EQ(UnencryptedInvitation::fromBase64Encoded(text), invitation);
        // The form carries no type identifier.
        EXPECT_EQ(fromBase64Url(text), ModelToBix::convert(invitation, false));
    }

    // The untyped bytes are the reference for both lenient readings that follow.
    const QByteArray bytes = ModelToBix::convert(email, false);
    // Trailing "=" and bytes after the record are ignored.
    EXPECT_EQ(UnencryptedInvitation::fromBase64Encoded(
                  QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding))), email);
    EXPECT_EQ(UnencryptedInvitation::fromBase64Encoded(toBase64Url(bytes + QByteArray("trailing bytes"))), email);

    // The decoder reads one record at an offset and moves past it.
    const QByteArray two = ModelToBix::convert(email, false) + ModelToBix::convert(UnencryptedInvitation(), false);
    // decode takes the offset by reference. It starts at 0, stands at the length of the first
    // record after one call, and at the length of the whole buffer after the second. The default
    // invitation serves as second record, so a decoder that read the first one again would be
    // noticed.
    quint64 offset = 0;
    EXPECT_EQ(Serialization::For<UnencryptedInvitation>::decode(two, offset), email);
    EXPECT_EQ(offset, quint64(bytes.size()));
    EXPECT_EQ(Serialization::For<UnencryptedInvitation>::decode(two, offset), UnencryptedInvitation());
    EXPECT_EQ(offset, quint64(two.size()));

    // Converting with true puts the 16-byte type identifier first. It is written out as a literal
    // so that a change of the identifier fails here, which comparing two conversions would not
    // show.
    EXPECT_EQ(ModelToBix::convert(email, true).left(16).toHex(), QByteArray("99e669b7c31af80528c724f10c5194ce"));
}

// The third input needs its explicit length 3: it contains a zero byte, at which the constructor
// for plain C strings would stop after one byte.
TEST_F(InvitationCarrierTest, TextThatHoldsNoRecordIsRefused)
{
    // A record cannot start with a reference: an odd first header byte.
    for (const QByteArray& garbage : {QByteArray("\x01"), QByteArray("\x03garbage"), QByteArray("\x7f\x00\x01", 3),
                                      QByteArray("\xff\x01rest")}) {
        SCOPED_TRACE(garbage.toHex().toStdString());
        EXPECT_EQ(thrownMessage([&] { UnencryptedInvitation::fromBase64Encoded(toBase64Url(garbage)); }),
                  "Could not deserialize ModelObject");
    }
    // Other garbage reads as some record, which answers nothing.
    for (const QString& text : {QStringLiteral("AA"), QStringLiteral("not an invitation"), QString()}) {
        SCOPED_TRACE(text.toStdString());
        // Both outcomes are accepted here, a record or the one known message, because the encoding
        // cannot tell garbage from data in general. "AA", for example, decodes to the single byte
        // 0, which is even and so passes the check on the first header byte.
        try {
            const UnencryptedInvitation read = UnencryptedInvitation::fromBase64Encoded(text);
            EXPECT_NE(read, email);
            // A record read from garbage must stay harmless: accepting it has to throw.
            // EXPECT_THROW consumes that exception, so the catch below sees only what decoding
            // raised.
            EXPECT_THROW(read.accept(invitee), RuntimeException);
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), "Could not deserialize ModelObject");
        }
    }
}

TEST_F(InvitationCarrierTest, AnUnencryptedInvitationIsAnsweredWithItsOwnKey)
{
    // The invitation was made without knowing this key; whoever holds the carried invitation key
    // can answer with a device key of their own.
    const PrivateKey person = PrivateKey::random();
    const UnencryptedInvitation before = email;
    const AccessControlListMember accepted = email.accept(person);
    EXPECT_TRUE(accepted.isInvitationAccepted());
    EXPECT_TRUE(accepted.isValid());
    EXPECT_EQ(accepted.deviceKey(), person.publicKey());
    // Accepting encrypts the invitation key for the answering device, so that device can recover
    // the same bytes later. A rejection leaves the field empty.
    EXPECT_EQ(accepted.decryptInvitationKey(person).key().toQByteArray(), email.unencryptedInvitationKey());
    const AccessControlListMember rejected = email.reject(person);
    EXPECT_TRUE(rejected.isInvitationRejected());
    EXPECT_TRUE(rejected.isValid());
    EXPECT_TRUE(rejected.encryptedInvitationKey().isEmpty());
    EXPECT_EQ(email, before);

    UnencryptedInvitation shortKey = email;
    // The setter takes any bytes. The length is checked once the key is needed for an answer, so
    // 63 bytes are refused by accept and not here.
    shortKey.unencryptedInvitationKey(email.unencryptedInvitationKey().left(63));
    EXPECT_EQ(thrownMessage([&] { shortKey.accept(person); }), "Invalid size for private key");
    UnencryptedInvitation otherKey = email;
    // This key has the right length but belongs to no invitation, so it passes the size check and
    // is stopped by the comparison with the member's invitation key.
    otherKey.unencryptedInvitationKey(PrivateKey::random().key().toQByteArray());
    EXPECT_EQ(thrownMessage([&] { otherKey.reject(person); }),
              "Can't reply to this invitation because the invitation keys don't match");
    // Here the key does match, but the member has already accepted; only a member still in the
    // invited state can be answered for.
    UnencryptedInvitation answered(accepted, email.unencryptedInvitationKey());
    EXPECT_EQ(thrownMessage([&] { answered.accept(person); }), "Member is not invited");
}

TEST_F(InvitationCarrierTest, APendingInvitationCarriesTheKeyBytesAsTheyAre)
{
    const PendingInvitation pending = email.toPendingInvitation();
    EXPECT_EQ(pending.member(), email.accessControlListMember());
    EXPECT_TRUE(pending.peerHints().isEmpty());
    // The set must hold exactly this one entry, and it is not mandatory, as entry's default of 0
    // says.
    EXPECT_EQ(pending.extensions(), Set<QByteArray>{entry("invitationKey", email.unencryptedInvitationKey())});
    ASSERT_TRUE(pending.invitationKey());
    EXPECT_EQ(pending.invitationKey()->key().toQByteArray(), email.unencryptedInvitationKey());
    EXPECT_FALSE(pending.realmKey());
    // The pending form has no field set for the project here; the identifier comes out of the
    // member record and has to equal the list's own.
    EXPECT_EQ(pending.projectUuid(), acl.uuid());
    EXPECT_EQ(pending.projectUuid().size(), 16);

    // A key of the wrong length shows only when it is read.
    UnencryptedInvitation shortKey = email;
    shortKey.unencryptedInvitationKey("short");
    const PendingInvitation shortPending = shortKey.toPendingInvitation();
    EXPECT_EQ(shortPending.extensions(), Set<QByteArray>{entry("invitationKey", "short")});
    EXPECT_EQ(thrownMessage([&] { shortPending.invitationKey(); }), "Invalid size for private key");

    // With type identifier, as older invitation files hold it.
    const QByteArray stored = ModelToBix::convert(pending, true);
    EXPECT_EQ(stored.left(16).toHex(), QByteArray("ac05249fdb17f69b6d68f4fab41f7aae"));
    const ModelObject read = ModelFromBix::read(PendingInvitation::objectInfo(), stored, true);
    // The cast below is unchecked, so the type must be established first; ASSERT ends the test
    // before a wrong type could be cast.
    ASSERT_EQ(read.constData()->typeId(), PendingInvitation::Type);
    EXPECT_EQ(PendingInvitation(static_cast<const PendingInvitation::Data*>(read.constData().get())), pending);
}

TEST_F(InvitationCarrierTest, EntriesAreFoundByTheirExactName)
{
    PendingInvitation pending;
    EXPECT_FALSE(pending.realmKey());
    EXPECT_FALSE(pending.invitationKey());

    const PeerKey realm = PrivateKey::random().publicKey();
    pending.realmKey(realm);
    ASSERT_TRUE(pending.realmKey());
    EXPECT_EQ(*pending.realmKey(), realm);
    // Setting the same key again yields an identical entry, and a set holds equal bytes once, so
    // the size stays 1.
    pending.realmKey(realm);
    EXPECT_EQ(pending.extensions().size(), 1);

    const PrivateKey key = PrivateKey::random();
    pending.invitationKey(key);
    ASSERT_TRUE(pending.invitationKey());
    EXPECT_EQ(*pending.invitationKey(), key);
    EXPECT_EQ(pending.extensions().size(), 2);

    // A mandatory entry counts alike; a name in other letter case and
    // elements that are no extension match nothing.
    PendingInvitation other;
    other.extensions({entry("invitationKey", key.key().toQByteArray(), 1), entry("RealmKey", realm.encode()),
                      QByteArray("not an extension"), ModelToBix::convert(PublicKeyObject(), true)});
    ASSERT_TRUE(other.invitationKey());
    EXPECT_EQ(*other.invitationKey(), key);
    EXPECT_FALSE(other.realmKey());

    PendingInvitation wrongRealm;
    // The entry is found by its name, so the 31 bytes are not treated as absent: the wrong length
    // is an exception, not an empty result.
    wrongRealm.extensions({entry("realmKey", QByteArray(31, 'r'))});
    EXPECT_EQ(thrownMessage([&] { wrongRealm.realmKey(); }), "Could not construct PublicKey with wrong size");

    // A second value of one name is added beside the first.
    const PeerKey secondRealm = PrivateKey::random().publicKey();
    pending.realmKey(secondRealm);
    // Three entries: the first realm key, the invitation key and the second realm key. Setting
    // never replaces, so which realm key is returned depends on the set, and the check below
    // allows either.
    EXPECT_EQ(pending.extensions().size(), 3);
    ASSERT_TRUE(pending.realmKey());
    EXPECT_TRUE(*pending.realmKey() == realm || *pending.realmKey() == secondRealm);
}

TEST_F(InvitationCarrierTest, APendingInvitationWithoutKeyIsOpenedWithTheDeviceKey)
{
    const PendingInvitation carried = email.toPendingInvitation();
    const PrivateKey person = PrivateKey::random();
    const AccessControlListMember accepted = carried.accept(person);
    EXPECT_TRUE(accepted.isInvitationAccepted());
    EXPECT_EQ(accepted.deviceKey(), person.publicKey());
    EXPECT_TRUE(carried.reject(person).isInvitationRejected());

    // Without the entry the invitation must open for the device.
    PendingInvitation bare;
    // Only the member is copied, so accept has no key entry to use and tries to decrypt the
    // invitation with the key passed in. An e-mail invitation holds nothing encrypted for that
    // key.
    bare.member(email.accessControlListMember());
    // The capture has to exist before the call whose log line it is to record.
    TestSupport::LogCapture capture;
    EXPECT_EQ(thrownMessage([&] { bare.accept(person); }), "Can't find and decrypt invitation from given member");
    EXPECT_TRUE(capture.contains(Severity::Error, "eba doesn't contain public key"));

    PendingInvitation forDevice;
    forDevice.member(device);
    const AccessControlListMember deviceAccepted = forDevice.accept(invitee);
    EXPECT_TRUE(deviceAccepted.isValid());
    EXPECT_TRUE(deviceAccepted.isInvitationAccepted());
    EXPECT_TRUE(forDevice.reject(invitee).isInvitationRejected());
    EXPECT_EQ(thrownMessage([&] { forDevice.accept(person); }), "Can't find and decrypt invitation from given member");
    // An answer made through the pending form must also count for the list that issued the
    // invitation: it merges, and the device may then sync.
    EXPECT_TRUE(acl.merge(deviceAccepted));
    EXPECT_TRUE(acl.maySync(invitee.publicKey()));
}

} // namespace

} // namespace InvitationCarrierTestLocal
