/*
 * Checks a realm user record against a store on disk: its token, setters, invitations and devices.
 * The fixture opens the store and creates one unregistered user, and each user test then changes
 * that record through its own methods. Results are compared in up to three places: the object in
 * memory, a fresh read through the store, and the raw row fetched with SQL. Order matters, because
 * token and invitation calls work only before registerUser() and device calls only after it.
 * Refusals are told apart by their exact message texts.
 */
#include "Pylvan/Realm/User.h"

#include "Pylvan/Access/AccessControl.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Realm/UserStore.h"
#include "Support/RealmTesting.h"
#include "Support/Thrown.h"
#include "Support/UserStoreTesting.h"
#include "Wemba/Serialization/Serialization.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace UserTestLocal {

using namespace UserStoreTesting;
using TestSupport::thrownMessage;

namespace {

using Token = Realm::User::RegistrationToken;

// ---------------------------------------------------------------- tokens

TEST(RegistrationToken, ANewTokenHoldsA22CharacterCodeValidForTenDays)
{
    // Read before the token is made, so it is a lower bound for created() however slowly the test
    // runs.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Token token = Token::makeUserRegistrationToken();
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{22}$").match(token.secret()).hasMatch());
    // The second token exists only for this comparison; a code that was constant would fail here.
    EXPECT_NE(token.secret(), Token::makeUserRegistrationToken().secret());
    EXPECT_GE(token.created(), before);
    EXPECT_EQ(token.created().timeSpec(), Qt::UTC);
    EXPECT_EQ(token.expires(), token.created().addDays(10));
    EXPECT_FALSE(token.isExpired());
}

TEST(RegistrationToken, ExpiryIsStrictlyEarlierThanNowAndNeedsAValidTime)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // One second past the expiry is enough, so there is no grace period.
    EXPECT_TRUE(Token("s", now.addDays(-11), now.addSecs(-1)).isExpired());
    // The minute of slack keeps a slow run from reaching the expiry before the check.
    EXPECT_FALSE(Token("s", now, now.addSecs(60)).isExpired());
    // A default QDateTime is invalid, and a token without a usable expiry counts as not expired.
    EXPECT_FALSE(Token("s", now, QDateTime()).isExpired());

    // Expired ten days ago. The reset has to count from the present: created plus 10 days would be
    // ten days ago again, and the token would still be expired.
    Token token("s", now.addDays(-20), now.addDays(-10));
    token.resetExpiry();
    EXPECT_FALSE(token.isExpired());
    EXPECT_EQ(token.secret(), "s");
    EXPECT_EQ(token.created(), now.addDays(-20));
    EXPECT_GE(token.expires(), now.addDays(10));
}

// ---------------------------------------------------------------- users

class UserTest : public UserStoreTest {
protected:
    void SetUp() override
    {
        UserStoreTest::SetUp();
        // The optional stays empty until here, because the user can only come from a store that
        // has been opened.
        user.emplace(open().createUser("Ada", "ada@example.org", "Acme", "admin", false));
    }

    // The parts of the row that a token renewal writes, and the invitations.
    QString tokenRow()
    {
        // The blobs are turned into hex so that they can be compared as text. Row and invitations
        // form one string, so a single comparison notices a change in either.
        return column(user->id(), "secret, created, expires, hex(encryptedPrivateKey), publicKey, hex(salt)") +
               sqlite(path, "SELECT hex(encrypted_invitation) FROM realm_user_invitations;");
    }

    // Every call builds its own access list, so two calls give two separate invitations.
    UnencryptedInvitation invitation(const QString& addressee = "ada@example.org")
    {
        AccessControl list(owner);
        return list.emailInvitation("owner", "project", AccessControlListRole::Participant, addressee, owner);
    }

    const PrivateKey owner = PrivateKey::random();
    const PrivateKey realmKey = PrivateKey::random();
    std::optional<Realm::User> user;
};

TEST_F(UserTest, ASetterChangesTheRecordOnlyAfterTheRegistryTookIt)
{
    user->setName("Ada L.");
    user->setCompany("Engines");
    user->setDescription("first");
    user->setEmail("lovelace@example.org");
    user->promote();
    // A second record read from the store shows that the values were written and not just kept in
    // the object.
    const std::optional<Realm::User> read = store->getUserById(user->id());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name(), "Ada L.");
    EXPECT_EQ(read->company(), "Engines");
    EXPECT_EQ(read->description(), "first");
    EXPECT_EQ(read->email(), "lovelace@example.org");
    EXPECT_FALSE(read->isGuest());
    EXPECT_EQ(user->name(), "Ada L.");

    // A refused value must leave the record as it was; the last two checks look for the earlier
    // e-mail and name.
    EXPECT_EQ(thrownMessage([&] { user->setEmail("nobody"); }), "Invalid email address provided");
    EXPECT_EQ(thrownMessage([&] { user->setName(QString(1025, 'n')); }), "Name is too long");
    EXPECT_EQ(user->email(), "lovelace@example.org");
    EXPECT_EQ(user->name(), "Ada L.");
}

TEST_F(UserTest, RegisteringIsOneWayAndClosesTheTokenOperations)
{
    // addDevice() has one overload for a bare peer key and one for a signed device key. Their
    // messages differ in the final full stop, and the comparison is exact.
    EXPECT_EQ(thrownMessage([&] { user->addDevice(RealmTesting::newPeer()); }), "User is not registered");
    EXPECT_EQ(thrownMessage([&] { user->addDevice(RealmTesting::signedDevice()); }), "User is not registered.");
    EXPECT_EQ(thrownMessage([&] { user->updateDevice(RealmTesting::signedDevice()); }), "User is not registered.");

    // Copied before registering, so that the copy still holds the unregistered state.
    Realm::User stale = *user;
    user->registerUser();
    EXPECT_TRUE(user->isRegistered());
    EXPECT_TRUE(store->getUserById(user->id())->isRegistered());
    // Copies do not share their fields.
    EXPECT_FALSE(stale.isRegistered());

    EXPECT_EQ(thrownMessage([&] { user->registerUser(); }), "User is already registered.");
    EXPECT_EQ(thrownMessage([&] { user->resetRegistrationTokenExpiry(); }), "User is already registered");
    EXPECT_EQ(thrownMessage([&] { user->regenerateToken(); }), "User is already registered.");
    EXPECT_EQ(thrownMessage([&] { user->invite(realmKey, invitation()); }), "Cannot invite a registered user.");
}

TEST_F(UserTest, RenewingTheExpiryWritesOnlyToItsOwnUnchangedRow)
{
    // Tests that look at the raw row through the sqlite shell call this first.
    requireShell();
    const QDateTime before = user->registrationToken().expires();
    user->resetRegistrationTokenExpiry();
    // Not strictly greater, since both times may fall within the same millisecond.
    EXPECT_GE(user->registrationToken().expires(), before);
    EXPECT_EQ(store->getUserById(user->id())->registrationToken().expires(), user->registrationToken().expires());

    // Another record changed the e-mail: this one's write matches no row.
    const QString row = tokenRow();
    Realm::User other = *user;
    // Changes the e-mail in the row while "user" keeps the old one. tokenRow() does not select the
    // e-mail, so this write cannot upset the comparison below.
    other.setEmail("other@example.org");
    // The write that finds no row is not reported: the call returns normally and only the
    // unchanged row shows it.
    user->resetRegistrationTokenExpiry();
    EXPECT_EQ(tokenRow(), row);
}

TEST_F(UserTest, RegeneratingWithTwoInvitationsIsRefusedAndChangesNothing)
{
    requireShell();
    user->invite(realmKey, invitation());
    user->invite(realmKey, invitation());
    // Taken after inviting, because tokenRow() includes the invitations as well.
    const QString row = tokenRow();
    const Token token = user->registrationToken();
    const EncryptedPrivateKey key = user->registrationKey();

    EXPECT_EQ(thrownMessage([&] { user->regenerateToken(); }), "Cannot refresh token with 2 invitations present.");
    EXPECT_EQ(tokenRow(), row);
    EXPECT_EQ(user->invites().size(), 2);
    EXPECT_EQ(user->registrationToken().secret(), token.secret());
    EXPECT_EQ(user->registrationToken().expires(), token.expires());
    // Token, key pair and invitations belong together, so a refusal has to leave all three alone.
    EXPECT_EQ(user->registrationKey(), key);
}

TEST_F(UserTest, RegeneratingDropsTheOneInvitationAndStoresTheNewCodesDigest)
{
    requireShell();
    user->invite(realmKey, invitation());
    const QString oldCode = user->registrationToken().secret();

    const Token token = user->regenerateToken();
    // An invitation is encrypted for the registration key. Regenerating replaces that key, so the
    // old box would not open with the new code.
    EXPECT_TRUE(user->invites().isEmpty());
    EXPECT_NE(token.secret(), oldCode);
    EXPECT_EQ(user->registrationToken().secret(), token.secret());
    // The row holds the digest and not the code itself, which is why the look-ups by secret below
    // pass a digest too.
    EXPECT_EQ(column(user->id(), "secret"), digest(token.secret()));
    EXPECT_EQ(column(user->id(), "publicKey"), user->registrationKey().publicKey().encodeBase64());
    EXPECT_FALSE(store->getUserByRegistrationSecret(digest(oldCode), false));

    // As stored: "expires" is "created" plus 10 days.
    const QStringList dates = column(user->id(), "created, expires").split('|');
    // Asserted, because both entries are indexed below.
    ASSERT_EQ(dates.size(), 2);
    const QDateTime created = QDateTime::fromString(dates[0], Qt::ISODateWithMs);
    ASSERT_TRUE(created.isValid()) << dates[0].toStdString();
    EXPECT_EQ(QDateTime::fromString(dates[1], Qt::ISODateWithMs), created.addDays(10));

    // The new key pair opens with the new code only.
    const Realm::User read = *store->getUserByRegistrationSecret(digest(token.secret()), false);
    // Unlocking with the code must give the private half that matches the stored public key.
    EXPECT_EQ(read.registrationKey().privateKey(token.secret()).publicKey(), read.registrationKey().publicKey());
    // A wrong code is noticed by the size of what comes out of the decryption.
    EXPECT_EQ(thrownMessage([&] { read.registrationKey().privateKey(oldCode); }), "Invalid size for private key");
}

// Mended: the invitations used to be deleted, and the record changed, before
// the token write was known to succeed.
TEST_F(UserTest, ARegenerationWhoseWriteFailsKeepsInvitationRowAndRecord)
{
    requireShell();
    user->invite(realmKey, invitation());
    // The trigger aborts just those updates that set the "secret" column, so the failure hits the
    // token write and nothing before it.
    sqlite(path, "CREATE TRIGGER refuse BEFORE UPDATE OF secret ON realm_users BEGIN SELECT RAISE(ABORT, "
                 "'refused'); END;");
    const QString row = tokenRow();
    const QString code = user->registrationToken().secret();

    EXPECT_EQ(thrownMessage([&] { user->regenerateToken(); }), "User update failed");
    EXPECT_EQ(tokenRow(), row);
    EXPECT_EQ(user->invites().size(), 1);
    EXPECT_EQ(user->registrationToken().secret(), code);

    // The store is usable afterwards (no transaction left open).
    sqlite(path, "DROP TRIGGER refuse;");
    // The same call on the same object succeeds once the trigger is gone, so the failed attempt
    // left the record usable too.
    EXPECT_NO_THROW(user->regenerateToken());
    EXPECT_TRUE(user->invites().isEmpty());
}

TEST_F(UserTest, AnInvitationOpensOnTheDeviceWithThePlainCode)
{
    // Kept so that the decrypted content can be compared with it.
    const UnencryptedInvitation made = invitation();
    user->invite(realmKey, made);
    const List<QByteArray> boxes = user->invites();
    ASSERT_EQ(boxes.size(), 1);

    // The device's side: the registration key as the realm hands it over,
    // opened with the code the user received.
    const QString code = user->registrationToken().secret();
    const Realm::User stored = *store->getUserByRegistrationSecret(digest(code), false);
    // The trip through JSON shows that the key still opens after being sent as text.
    const EncryptedPrivateKey handedOver = EncryptedPrivateKey::fromJson(stored.registrationKey().toJson());
    const PrivateKey invitationKey = handedOver.privateKey(code);
    // Opening takes the recipient's private key and the sender's public key, here the registration
    // key and the realm's.
    const QByteArray plain = invitationKey.decrypt(boxes[0], realmKey.publicKey());
    quint64 offset = 0;
    const PendingInvitation pending = Serialization::For<PendingInvitation>::decode(plain, offset);
    EXPECT_EQ(pending.realmKey(), std::optional<PeerKey>(realmKey.publicKey()));
    EXPECT_EQ(pending.member(), made.accessControlListMember());
    // Asserted, because the optional is dereferenced next.
    ASSERT_TRUE(pending.invitationKey());
    EXPECT_EQ(pending.invitationKey()->key().toQByteArray(), made.unencryptedInvitationKey());

    // Nobody else opens it.
    EXPECT_ANY_THROW(PrivateKey::random().decrypt(boxes[0], realmKey.publicKey()));
    // The right recipient with the wrong sender key fails as well, so a box is tied to the realm
    // that made it.
    EXPECT_ANY_THROW(invitationKey.decrypt(boxes[0], owner.publicKey()));
}

TEST_F(UserTest, DevicesOfAUserWithAUserKeyMustBeSignedByIt)
{
    // Registered first, or each device call would stop at "User is not registered." and never
    // reach the signature checks.
    user->registerUser();
    const PrivateKey userSecret = PrivateKey::random();
    const PrivateKey device = PrivateKey::random();
    const Realm::DeviceKey signedKey(device, userSecret);

    // Without a user key there is nothing to check the device's signature against, so even a well
    // signed device is refused.
    EXPECT_EQ(thrownMessage([&] { user->addDevice(signedKey); }), "UserKey is not present, required to add Device.");
    EXPECT_EQ(thrownMessage([&] { user->updateDevice(signedKey); }), "User key is not set.");

    // The first argument is filler; the device checks below depend on the public key.
    user->setUserKey(Realm::UserKey(QByteArray(80, 'k'), userSecret.publicKey()));
    const Realm::DeviceKey foreign(device, PrivateKey::random());
    // Both signatures are genuine but each is passed in the other's place, so it is not enough
    // that they exist.
    const Realm::DeviceKey swapped(device.publicKey(), signedKey.publicKeySignature(), signedKey.userSignature());
    for (const Realm::DeviceKey& bad : {foreign, swapped}) {
        EXPECT_EQ(thrownMessage([&] { user->addDevice(bad); }), "Device key is not signed by the user.");
        EXPECT_EQ(thrownMessage([&] { user->updateDevice(bad); }), "Device key is not signed by this user.");
    }
    // Once a user key is set, a bare peer key is no longer accepted, since it carries no
    // signature.
    EXPECT_EQ(thrownMessage([&] { user->addDevice(device.publicKey()); }),
              "UserKey present, cannot add peerKey as device.");
    EXPECT_TRUE(user->peerKeys().isEmpty());

    user->addDevice(signedKey);
    EXPECT_TRUE(user->hasKey(signedKey));
    EXPECT_TRUE(user->hasKey(PeerKey(device.publicKey())));
    EXPECT_FALSE(user->hasKey(RealmTesting::newPeer()));

    // A new signature pair for the same device replaces the stored one.
    const Realm::DeviceKey resigned(device, userSecret);
    user->updateDevice(resigned);
    // Comparing the whole set shows a replacement: an added entry would make it two.
    EXPECT_EQ(user->peerKeys(), Set<Realm::DeviceKey>{resigned});

    // Signed by this user, but a device it does not hold: nothing happens.
    const Realm::DeviceKey unknown(PrivateKey::random(), userSecret);
    EXPECT_NO_THROW(user->updateDevice(unknown));
    EXPECT_FALSE(user->hasKey(PeerKey(unknown.peerKey())));
}

TEST_F(UserTest, AnUnsignedDeviceIsKnownByItsPeerKeyOnly)
{
    user->registerUser();
    const PeerKey peer = RealmTesting::newPeer();
    user->addDevice(peer);
    // Adding the same peer again is accepted and leaves a single entry.
    user->addDevice(peer);
    EXPECT_EQ(user->peerKeys(), Set<Realm::DeviceKey>{Realm::DeviceKey(peer)});
    EXPECT_TRUE(user->hasKey(peer));
    // The peer key matches but the stored device has no signatures, so a look-up by the full
    // device key does not find it.
    EXPECT_FALSE(user->hasKey(Realm::DeviceKey(peer, ByteArray(QByteArray(64, 'u')), ByteArray(QByteArray(64, 'p')))));
    EXPECT_EQ(user->deviceTokens(), QStringList());
    user->addDeviceToken("t");
    EXPECT_EQ(user->deviceTokens(), QStringList{"t"});
}

} // namespace

} // namespace UserTestLocal
