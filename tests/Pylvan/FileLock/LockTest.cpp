// The lock record: its JSON form both ways, the refusals of the constructor
// and of fromJson, and moving the expiration.
#include "Pylvan/FileLock/Constants.h"
#include "Pylvan/FileLock/Lock.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include "Pylvan/Realm/Support/ManualRealmClock.h"
#include "Support/Thrown.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace LockTestLocal {

using FileLock::Lock;
using FileLock::State;
using TestSupport::thrownMessage;

namespace {

// Now is 2021-03-04T05:00:00Z, so that the example instant lies ahead.
const QDateTime start(QDate(2021, 3, 4), QTime(5, 0), Qt::UTC);

// Each test starts from this clock and these identity values, so a lock read from json() has 6
// minutes 7.089 seconds left until the test itself moves the clock. GoogleTest builds a new
// fixture for each test, so an advance in one does not reach the next.
struct FileLockRecordTest : ::testing::Test {
    ManualRealmClock clock{start};
    PeerKey peer = PrivateKey::random().publicKey();
    // 32 hex digits give the 16 bytes that a project uuid must have; the constructor refuses other
    // lengths.
    QByteArray uuid = QByteArray::fromHex("00112233445566778899aabbccddeeff");

    // Builds a new object on each call, so a test can remove or replace a key and the next call
    // still gives a whole form.
    QJsonObject json() const
    {
        return QJsonObject{{"peer", peer.encodeBase64()},
                           {"uuid", toBase64Url(uuid)},
                           {"path", "dir/file.txt"},
                           {"expiration", "2021-03-04T05:06:07.089Z"},
                           {"state", 0}};
    }
};

TEST_F(FileLockRecordTest, JsonFormRoundTrips)
{
    const QJsonObject form = json();
    // Base64 without padding: 32 key bytes are 256 bits and take 43 characters of 6 bits; 16 uuid
    // bytes are 128 bits and take 22.
    EXPECT_EQ(form.value("peer").toString().size(), 43);
    EXPECT_EQ(form.value("uuid").toString().size(), 22);

    // Reading needs the clock because the expiration is compared with the clock's present instant,
    // not with the system time.
    const Lock lock = Lock::fromJson(form, clock);
    EXPECT_EQ(lock.peer(), peer);
    EXPECT_EQ(lock.projectUuid(), uuid);
    EXPECT_EQ(lock.path(), "dir/file.txt");
    EXPECT_EQ(lock.expiration(), QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7, 89), Qt::UTC));
    EXPECT_EQ(lock.state(), State::Locked);
    // Exactly the five keys, the expiration in the same text.
    EXPECT_EQ(lock.toJson(), form);
    EXPECT_EQ(Lock::fromJson(lock.toJson(), clock), lock);

    QJsonObject released = form;
    // The state travels as a number: 0 reads as Locked and 1 as Released, and writing gives the
    // same number back.
    released["state"] = 1;
    EXPECT_EQ(Lock::fromJson(released, clock).state(), State::Released);
    EXPECT_EQ(Lock::fromJson(released, clock).toJson(), released);

    // Another offset is read as the same instant and written in UTC.
    QJsonObject offset = form;
    // 06:06:07.089 at one hour ahead of UTC is 05:06:07.089Z, the instant of json() itself.
    offset["expiration"] = "2021-03-04T06:06:07.089+01:00";
    EXPECT_EQ(Lock::fromJson(offset, clock).toJson().value("expiration").toString(), "2021-03-04T05:06:07.089Z");
}

TEST_F(FileLockRecordTest, EveryMissingKeyIsRefusedAndOnlyPresenceCounts)
{
    // Each round drops one key from an otherwise good form, so the refusal can only come from that
    // key's absence.
    for (const char* key : {"peer", "uuid", "path", "expiration", "state"}) {
        QJsonObject form = json();
        form.remove(key);
        try {
            Lock::fromJson(form, clock);
            ADD_FAILURE() << "read without " << key;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.message(), "Json object missing fields.") << key;
            // The first frame of the event names the function that threw. Here it is fromJson, so
            // missing keys are found before a lock is constructed; a past expiration is reported
            // from the constructor instead.
            const EventLog::SourceCodeLocation where = e.event().frames().first().location();
            EXPECT_TRUE(where.sourcePath().startsWith("FileLock/Lock")) << where.sourcePath().toStdString();
            EXPECT_EQ(where.function(), "fromJson");
        }
    }
    // A key present with a value of another kind is not missing.
    QJsonObject strange = json();
    // The outcome is that of Qt's default conversions: "x" as an integer is 0, which means Locked,
    // and 7 as a string is empty, which is an allowed path.
    strange["state"] = "x";
    strange["path"] = 7;
    const Lock lock = Lock::fromJson(strange, clock);
    EXPECT_EQ(lock.state(), State::Locked);
    EXPECT_EQ(lock.path(), "");
}

TEST_F(FileLockRecordTest, PastExpirationIsRefusedWhereverItComesFrom)
{
    // The value outlives its own expiration: only constructing or reading checks the clock, so
    // toJson still works on it below, while reading that JSON again is refused.
    const Lock lock = Lock::fromJson(json(), clock);
    // Read while ahead, refused once the instant has come.
    clock.advance(6 * 60 * 1000 + 7089);
    // 360000 + 7089 ms moves the clock from 05:00:00 to exactly 05:06:07.089, so an expiration
    // equal to now already counts as past.
    try {
        Lock::fromJson(json(), clock);
        ADD_FAILURE() << "read a lock that has ended";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.message(), "The lock is being initialized with past expiration.");
        const EventLog::SourceCodeLocation where = e.event().frames().first().location();
        EXPECT_TRUE(where.sourcePath().startsWith("FileLock/Lock")) << where.sourcePath().toStdString();
        EXPECT_EQ(where.function(), "Lock");
    }
    EXPECT_EQ(thrownMessage([&] { Lock::fromJson(lock.toJson(), clock); }),
              "The lock is being initialized with past expiration.");
    EXPECT_EQ(thrownMessage([&] { Lock(peer, uuid, "p", clock.now(), State::Locked, clock); }),
              "The lock is being initialized with past expiration.");
    // One millisecond ahead is enough, and a Released lock is accepted on the same terms.
    EXPECT_EQ(thrownMessage([&] { Lock(peer, uuid, "p", clock.now().addMSecs(1), State::Released, clock); }),
              "<nothing thrown>");

    // An expiration that does not parse counts as past.
    for (const QJsonValue& bad : {QJsonValue("tomorrow"), QJsonValue(""), QJsonValue(5), QJsonValue()}) {
        QJsonObject form = json();
        form["expiration"] = bad;
        // The fixture's clock has already moved past the example instant. A new one at the start
        // would accept json() as it stands, so the refusal here comes from the bad value alone.
        EXPECT_EQ(thrownMessage([&] { Lock::fromJson(form, ManualRealmClock(start)); }),
                  "The lock is being initialized with past expiration.");
    }
}

TEST_F(FileLockRecordTest, BadPeersPathsAndUuidsAreRefused)
{
    struct Case {
        const char* key;
        QJsonValue value;
        const char* message;
    };
    // The peer texts decode to 0, 3 and 33 bytes instead of 32, and the number 12 ends in the same
    // refusal. The uuids include one byte either side of 16. A path is bounded only from above:
    // maxPathLength itself passes, one character more does not, and an empty path is allowed.
    const std::vector<Case> cases{
        {"peer", "", "Invalid size byte array for public key"},
        {"peer", "AAAA", "Invalid size byte array for public key"},
        {"peer", QString(44, 'A'), "Invalid size byte array for public key"},
        {"peer", 12, "Invalid size byte array for public key"},
        {"uuid", "", "The lock's project uuid is not 16 bytes."},
        {"uuid", toBase64Url(QByteArray(15, 'u')), "The lock's project uuid is not 16 bytes."},
        {"uuid", toBase64Url(QByteArray(17, 'u')), "The lock's project uuid is not 16 bytes."},
        {"uuid", toBase64Url(QByteArray(100000, 'u')), "The lock's project uuid is not 16 bytes."},
        {"path", QString(FileLock::Constants::maxPathLength + 1, 'p'), "The lock's path is too long."},
        {"path", QString(FileLock::Constants::maxPathLength, 'p'), "<nothing thrown>"},
        {"path", "", "<nothing thrown>"},
    };
    for (const Case& c : cases) {
        QJsonObject form = json();
        form[c.key] = c.value;
        // A call that succeeds yields "<nothing thrown>", so accepted and refused values share
        // this one comparison.
        EXPECT_EQ(thrownMessage([&] { Lock::fromJson(form, clock); }), c.message) << c.key << " " << c.message;
    }
}

TEST_F(FileLockRecordTest, UpdateExpirationTakesOnlyAFutureInstant)
{
    Lock lock(peer, uuid, "p", clock.now().addSecs(10), State::Locked, clock);
    const QDateTime before = lock.expiration();
    // Now itself and a null date are both turned down with false, and the old expiration stays.
    EXPECT_FALSE(lock.updateExpiration(clock.now(), clock));
    EXPECT_FALSE(lock.updateExpiration(QDateTime(), clock));
    EXPECT_EQ(lock.expiration(), before);
    // The new instant may lie before the old one: the lock had 10 seconds left and now has 1
    // millisecond. Only the clock sets the lower bound.
    EXPECT_TRUE(lock.updateExpiration(clock.now().addMSecs(1), clock));
    EXPECT_EQ(lock.expiration(), clock.now().addMSecs(1));
    EXPECT_TRUE(lock.updateExpiration(clock.now().addSecs(1800), clock));
    EXPECT_EQ(lock.expiration(), clock.now().addSecs(1800));
    // Equality takes all five fields; identity in the cache takes three.
    Lock other = lock;
    EXPECT_EQ(other, lock);
    other.setState(State::Released);
    EXPECT_NE(other, lock);
}

} // namespace

} // namespace LockTestLocal
