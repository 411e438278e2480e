// A realm object between real hubs on the in-process loopback network: the
// device holds the realm, a realm server written here (the realm tests'
// stand-in) records every call and answers as a realm does, and a realm
// that the device cannot reach at all.
#include "Pylvan/FileLock/Client.h"
#include "Pylvan/Realm/AddressBookClient.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/GuestInvitationClient.h"
#include "Pylvan/Realm/Realm.h"

#include "Pylvan/FileLock/Support/LoopbackNode.h"
#include "Support/ManualRealmClock.h"
#include "Support/RealmTesting.h"

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Networking/Support/HubDevice.h"

#include "Wemba/Networking/LocalHub.h"
#include "Wemba/Networking/Loopback/Connector.h"
#include "Wemba/Networking/Loopback/Interval.h"
#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/RPC/Catalogue.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>

namespace RealmHubsTestLocal {

namespace {

using Loopback::Interval;
using TestSupport::failureOf;

using Node = FileLockTesting::LoopbackNode;
using FileLockTesting::realmProcedures;

struct RealmHubsTest : ::testing::Test {
    RealmHubsTest()
    {
        device.meet(realmNode);
        realmNode.meet(device);
    }
    ~RealmHubsTest() override
    {
        // Order matters here: answers still held are let go first, because a handler waiting on a
        // pool thread would keep waitForDone from returning. The events that the last pool work
        // queued are then delivered while the members they may touch still exist.
        realmSide.release();
        pool.waitForDone();
        HubDevices::drainEvents();
    }

    // The directory is named after the realm's key, so realms with different keys in one test
    // don't share files. Only the configuration and the user are written, so the realm starts
    // without a stored address book.
    std::unique_ptr<Realm::Realm> loadRealm(const PeerKey& key)
    {
        const QString path = QDir(dir.path()).filePath(key.encodeBase64());
        RealmTesting::writeRealmFiles(path, RealmTesting::configJson(key), RealmTesting::userJson());
        return std::make_unique<Realm::Realm>(device.hub(), path, nullptr, clock);
    }
    // A running fetch shows as an AddressBookClient child of the realm. Pending events are drained
    // first, so that a client already due for deletion is gone before the look. The result is also
    // true before a fetch was asked for, so call this only after fetchAddressBook.
    bool fetchEnded(Realm::Realm& realm)
    {
        HubDevices::drainEvents();
        return !realm.findChild<Realm::AddressBookClient*>();
    }

    QThreadPool pool;
    Node device{pool, FileLockService::identifiers()};
    Node realmNode{pool, realmProcedures()};
    RealmTesting::RealmServerStandIn realmSide{realmNode.device.map};
    ManualRealmClock clock;
    QTemporaryDir dir;
    UnencryptedInvitation invitation{AccessControlListMember(), QByteArray(64, 'k')};
};

TEST_F(RealmHubsTest, TheRealmServerSeesEveryCallFromTheDevice)
{
    const QJsonObject book =
        Realm::AddressBook(List<Realm::AddressBook::Entry>{
                               RealmTesting::entry("Ann", "ann@example.org", {RealmTesting::signedDevice()})})
            .toJson(Realm::AddressBook::Format::V2);
    realmSide.answerBook(book);
    auto realm = loadRealm(realmNode.peer());
    // The realm's leases make the device dial its server.
    ASSERT_TRUE(pumpUntil([&] { return device.hub().isConnectedTo(realmNode.peer()); }));

    realm->fetchAddressBook();
    ASSERT_TRUE(pumpUntil([&] { return fetchEnded(*realm); }));
    EXPECT_EQ(realm->addressBook(), Realm::AddressBook::fromJson(book));
    // The file is compared as a parsed object, so its layout and the order of its keys don't
    // matter.
    const QString stored = QDir(QDir(dir.path()).filePath(realmNode.peer().encodeBase64())).filePath("address_book.json");
    EXPECT_EQ(QJsonDocument::fromJson(TestSupport::readFile(stored)).object(), book);

    const Realm::UserKey userKey = RealmTesting::newUserKey();
    // All five calls are started before the first is awaited, so they are under way together and
    // may end in any order.
    const QFuture<QJsonObject> key = realm->updateUserKey(userKey, std::nullopt);
    const QFuture<QJsonObject> removal = realm->removeGuestUser("guest@example.org");
    const QFuture<void> deviceInvitation = realm->inviteDevice("token-digest");
    const QFuture<void> guest =
        realm->guestInvitationClient().inviteGuestUser("Gus", "gus@example.org", "Guests", "visitor", invitation);
    const QFuture<bool> lock = realm->fileLockClient().acquireLock(QByteArray(16, 'p'), "plan.txt");
    ASSERT_TRUE(pumpUntil([&] {
        return key.isFinished() && removal.isFinished() && deviceInvitation.isFinished() && guest.isFinished()
               && lock.isFinished();
    }));
    // An empty string from failureOf means that the call succeeded, so a failure shows its own
    // message in the test output.
    for (const QString& failure :
         {failureOf(key), failureOf(removal), failureOf(deviceInvitation), failureOf(guest), failureOf(lock)})
        EXPECT_EQ(failure, QString());

    const QList<RealmTesting::RealmServerStandIn::Request> requests = realmSide.requests();
    QStringList procedures;
    for (const auto& request : requests) {
        procedures.append(request.procedure);
        EXPECT_EQ(request.caller, device.peer()) << request.procedure.toStdString();
    }
    procedures.sort();
    EXPECT_EQ(procedures,
              QStringList({"GetAddressBookV2", "InviteDevice", "InviteGuestUser", "RemoveGuestUser", "UpdateUserKey"}));
    // value(0) gives a default-constructed request when none was recorded, so a missing call fails
    // the comparison instead of reading past the end.
    EXPECT_EQ(realmSide.requestsOf("GetAddressBookV2").value(0).body, QJsonObject({{"version", 2}}));
    EXPECT_EQ(realmSide.requestsOf("UpdateUserKey").value(0).body, QJsonObject({{"user_key", userKey.toJson()}}));
    EXPECT_EQ(realmSide.requestsOf("InviteGuestUser").value(0).body.value("invitation").toString(),
              invitation.toBase64Encoded());
    EXPECT_EQ(realmSide.fileLocks.count(), 1);
    EXPECT_EQ(realmSide.fileLocks.callers().value(0), device.peer());
}

TEST_F(RealmHubsTest, ARealmThatCannotBeReachedFailsItsCallsAfterTheWait)
{
    // This key belongs to neither node, so the device has nobody to connect to under it.
    const PeerKey nowhere = RealmTesting::newPeer();
    auto realm = loadRealm(nowhere);
    TestSupport::LogCapture log;
    realm->fetchAddressBook();
    const QFuture<void> first =
        realm->guestInvitationClient().inviteGuestUser("Ann", "ann@example.org", "", "", invitation);
    // With a wait of 15000 ms, the fetch and the first invitation start at 0 and the second
    // invitation at 10000. The next advance of 5000 brings the clock to 15000, where the fetch
    // ends. The second invitation moved the end for both to 25000, which the last advance of 10000
    // reaches.
    clock.advance(10000);
    const QFuture<void> second = realm->guestInvitationClient().reInviteGuestUser("bob@example.org", invitation);
    clock.advance(Realm::Constants::connectionWaitMs - 10000);
    // The fetch gave up; the invitations still wait for the latest one's
    // fifteen seconds.
    ASSERT_TRUE(pumpUntil([&] { return fetchEnded(*realm); }));
    EXPECT_TRUE(log.contains(Severity::Notice, "Failed to fetch realm address book. Failed to connect to Realm"));
    EXPECT_FALSE(first.isFinished());
    EXPECT_EQ(realm->guestInvitationClient().queued(), 2);
    clock.advance(10000);
    ASSERT_TRUE(pumpUntil([&] { return first.isFinished() && second.isFinished(); }));
    EXPECT_EQ(failureOf(first), "Not connected");
    EXPECT_EQ(failureOf(second), "Not connected");
    // The clock is not moved for this call: unlike the invitations it has no wait to sit out and
    // ends at once as not connected.
    const QFuture<void> deviceInvitation = realm->inviteDevice("token");
    ASSERT_TRUE(pumpUntil([&] { return deviceInvitation.isFinished(); }));
    EXPECT_EQ(failureOf(deviceInvitation), "Not connected");
    EXPECT_TRUE(realmSide.requests().isEmpty());
    // A fetch that failed must not leave a book behind, not even an empty one.
    EXPECT_FALSE(QFile::exists(QDir(QDir(dir.path()).filePath(nowhere.encodeBase64())).filePath("address_book.json")));
}

} // namespace

} // namespace RealmHubsTestLocal
