/*
 * Exercises IdentityDatabase against a store file in a temporary directory: how the own identity
 * is created and named, which updates and removals are accepted, and what is still there after a
 * restart. Directory and device key stay the same during a test, so destroying the database and
 * calling open() again stands for that restart. Two tests reach past the database and use
 * PrivateKeyValueStore on its file, which depends on both sides using the same path and key. Where
 * several refusals return the same false, the captured log messages tell them apart.
 */
#include "IdentityFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include "Pylvan/Identity/IdentityDatabase.h"
#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/Forest/ForestEngine.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <optional>
#include <thread>

namespace IdentityDatabaseTestLocal {

namespace {

using IdentityFixture::deviceIdentity;
using IdentityFixture::signedAt;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// Sets or clears an environment variable for the life of the object.
class EnvironmentVariable {
public:
    // The old state is read in the initializers, before the body changes the variable. Presence is
    // saved apart from the value, because qgetenv gives an empty array both for an unset variable
    // and for one set to nothing.
    EnvironmentVariable(const char* name, const std::optional<QByteArray>& value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name))
    {
        if (value)
            qputenv(_name, *value);
        else
            qunsetenv(_name);
    }
    ~EnvironmentVariable()
    {
        // A variable that was absent is removed again rather than set to an empty value, so later
        // tests see the same environment as before.
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    // Not owned: the name must outlive the object, as the string literals used below do.
    const char* _name;
    bool _had;
    QByteArray _old;
};

// Holds what a database needs to be opened repeatedly on the same files. Members are initialized
// in declaration order, and some are built from earlier ones: directory from _dir, statistics from
// _statisticsSettings. Databases live in the test bodies, so they are gone before the settings and
// the collector they were given.
class IdentityDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // directory that could not be made.
        ASSERT_TRUE(_dir.isValid());
    }
    // Faults are set through static calls and not on a database object, so one left unspent would
    // otherwise reach the next test.
    void TearDown() override { ForestEngine::clearFaults(); }

    // Opens the database on the fixture's directory and key. The default user name keeps the
    // result independent of the environment. Assigning _settings destroys the Settings object that
    // an earlier database was given by reference.
    std::unique_ptr<IdentityDatabase> open(const QMap<QString, QVariant>& values = {{"currentUserName", "Ann"}})
    {
        _settings = Settings::fromMap(values);
        return std::make_unique<IdentityDatabase>(QDir(directory), deviceKey, *_settings, trustedKeys, &statistics,
                                                  nullptr);
    }

    // The own identity has no list uuid, so it is found under the device's public key.
    Identity own(const IdentityDatabase& database) const { return database.getIdentity(deviceKey.publicKey()); }

    QTemporaryDir _dir;
    // A subdirectory that does not exist yet when the test begins, which makes the first open() a
    // first start.
    const QString directory = _dir.filePath("identities");
    const PrivateKey deviceKey = PrivateKey::random();
    const TrustedServicePublicKeys trustedKeys = TrustedServicePublicKeys::hardCodedDefaults(false);
    std::unique_ptr<Settings> _statisticsSettings = Settings::fromMap({});
    StatisticsCollector statistics{*_statisticsSettings, false};
    std::unique_ptr<Settings> _settings;
};

// White space is trimmed at the ends and inner runs shrink to one space: "  Ann   Lee " becomes
// "Ann Lee", which the name rules of Identity accept.
TEST_F(IdentityDatabaseTest, FirstStartCreatesTheOwnIdentityFromTheSimplifiedUserName)
{
    LogCapture capture;
    auto database = open({{"currentUserName", "  Ann   Lee "}});
    const Identity identity = own(*database);
    EXPECT_EQ(identity.name(), "Ann Lee");
    EXPECT_EQ(identity.type(), IdentityType::Device);
    EXPECT_EQ(identity.uuid(), deviceKey.publicKey().encode());
    EXPECT_TRUE(identity.aclUuid().isEmpty());
    EXPECT_TRUE(identity.valid());
    EXPECT_EQ(database->allIdentities(), Set<Identity>{identity});
    EXPECT_TRUE(capture.contains(Severity::Notice, "Generating a new identity."));
    EXPECT_TRUE(QFileInfo(directory).isDir());

    // The own identity is in the store under its uuid, readable only with the device key.
    database.reset();
    PrivateKeyValueStore store(directory + "/identity", deviceKey, nullptr);
    // The comparison is on bytes, so the stored value must be the same Bix form that ModelToBix
    // gives for the identity in memory.
    EXPECT_EQ(store.get(identity.uuid()), ModelToBix::convert(identity, true));
}

// The sources are tried in the order setting, USER, USERNAME, key tag, and an empty value counts
// as missing. In the second row the setting and USER are both empty, so "uma" from USERNAME is
// taken.
TEST_F(IdentityDatabaseTest, NameFallsBackToTheEnvironmentThenTheTag)
{
    const QString tag = deviceKey.publicKey().toTag();
    struct Case {
        QMap<QString, QVariant> settings;
        std::optional<QByteArray> user;
        std::optional<QByteArray> userName;
        QString expected;
    };
    // The byte F6 in the fourth row is ö in Latin-1 but not valid UTF-8 on its own, so that row
    // fails if the variable is decoded as UTF-8. The name of 101 characters is one over the limit
    // for identity names.
    const std::vector<Case> cases = {
        {{}, QByteArray("ulrich"), QByteArray("uma"), "ulrich"},
        {{{"currentUserName", ""}}, QByteArray(""), QByteArray("uma"), "uma"},
        {{}, std::nullopt, QByteArray(" Uma \t Ullmann "), "Uma Ullmann"},
        // Latin-1, up to the first zero byte.
        {{}, QByteArray("J\xf6rg"), std::nullopt, QString::fromUtf8("Jörg")},
        {{}, std::nullopt, std::nullopt, tag},
        // Names that do not make a valid identity give way to the tag.
        {{{"currentUserName", "   "}}, std::nullopt, std::nullopt, tag},
        {{{"currentUserName", QString(101, 'n')}}, std::nullopt, std::nullopt, tag},
        {{{"currentUserName", QString::fromUtf8("€uro")}}, std::nullopt, std::nullopt, tag},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        // Without this the identity stored by the previous case would be loaded and keep its name,
        // and the new sources would not be consulted.
        QDir(directory).removeRecursively();
        // Both guards must be in place before open() and last to the end of the pass, when the
        // former values come back.
        EnvironmentVariable user("USER", c.user);
        EnvironmentVariable userName("USERNAME", c.userName);
        LogCapture capture;
        auto database = open(c.settings);
        EXPECT_EQ(own(*database).name(), c.expected) << n;
        EXPECT_TRUE(own(*database).valid()) << n;
        // An Error is expected when a configured name was rejected, which is the last three rows.
        // The row with no source at all also ends at the tag, but without an Error.
        EXPECT_EQ(capture.count(Severity::Error), c.expected == tag && !c.settings.isEmpty() ? 1 : 0) << n;
    }
}

// The name setting matters at the first start: "Bob" is ignored because an identity for this
// device key is already stored.
TEST_F(IdentityDatabaseTest, LaterStartsKeepTheStoredOwnIdentity)
{
    const Identity first = own(*open({{"currentUserName", "Ann"}}));
    LogCapture capture;
    auto database = open({{"currentUserName", "Bob"}});
    EXPECT_EQ(own(*database), first);
    EXPECT_FALSE(capture.contains(Severity::Notice, "Generating a new identity."));
    EXPECT_EQ(database->allIdentities().size(), 1);
}

// An update needs a valid signature and a timestamp strictly later than the stored one. Each
// refusal below must leave the stored identity in place and emit no signal.
TEST_F(IdentityDatabaseTest, UpdatesMustBeSignedLater)
{
    auto database = open();
    QList<Identity> updates;
    // A connection to a lambda without a context object is called directly by the emitting thread,
    // so the list is filled by the time addOrUpdateIdentity returns and no event loop is needed.
    QObject::connect(database.get(), &IdentityDatabase::identityUpdated,
                     [&](const Identity& identity) { updates << identity; });
    const Identity stored = own(*database);
    const QDateTime storedTime = stored.signature().timestamp();

    {
        LogCapture capture;
        // Offering the stored identity again is refused too, but quietly, since nothing differs.
        EXPECT_FALSE(database->addOrUpdateIdentity(stored));
        EXPECT_EQ(capture.events().size(), 0);
    }
    Identity changed = stored;
    // The edit leaves the old signature in place, which no longer matches the content, so this
    // refusal is about validity and not age.
    changed.description("changed");
    {
        LogCapture capture;
        EXPECT_FALSE(database->addOrUpdateIdentity(changed));
        EXPECT_TRUE(capture.contains(Severity::Error, "Identity is invalid."));
    }
    // Now the signatures are right and the time alone decides. An equal timestamp is refused
    // although the content differs.
    for (const QDateTime& time : {storedTime, storedTime.addMSecs(-1), storedTime.addDays(-1)}) {
        LogCapture capture;
        EXPECT_FALSE(database->addOrUpdateIdentity(signedAt(changed, deviceKey, time)));
        EXPECT_TRUE(capture.contains(Severity::Warning, "Tried to store an Identity with an older timestamp than the "
                                                        "currently stored Identity."));
    }
    EXPECT_TRUE(updates.isEmpty());
    EXPECT_EQ(own(*database), stored);

    // One millisecond later is enough to replace the stored version.
    const Identity newer = signedAt(changed, deviceKey, storedTime.addMSecs(1));
    EXPECT_TRUE(database->addOrUpdateIdentity(newer));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates.first(), newer);
    EXPECT_EQ(own(*database), newer);
    database.reset();
    EXPECT_EQ(own(*open()), newer);
}

// Both identities are signed by the same device, yet do not collide: "Other" is filed under the
// signer's public key, "Project" under its list uuid of 16 bytes.
TEST_F(IdentityDatabaseTest, OtherIdentitiesAreKeptByUuid)
{
    auto database = open();
    const PrivateKey otherDevice = PrivateKey::random();
    const Identity other = deviceIdentity("Other", otherDevice);
    Identity project;
    project.name("Project");
    project.aclUuid(QByteArray(16, '\x33'));
    project.sign(otherDevice);
    EXPECT_TRUE(database->addOrUpdateIdentity(other));
    EXPECT_TRUE(database->addOrUpdateIdentity(project));
    EXPECT_EQ(database->getIdentity(otherDevice.publicKey()), other);
    EXPECT_EQ(database->getIdentity(QByteArray(16, '\x33')), project);
    EXPECT_TRUE(database->getIdentity(QByteArray("unknown")).isEmpty());
    EXPECT_FALSE(database->hasVerifiedEmailAddress(other));
    {
        LogCapture capture;
        // An invalid key is a caller's mistake: it is logged as a Bug naming the failed condition,
        // and the result is an empty identity.
        EXPECT_TRUE(database->getIdentity(PublicKey()).isEmpty());
        ASSERT_EQ(capture.count(Severity::Bug), 1);
        EXPECT_EQ(capture.events().first().variables.value("condition").toString(), "!peerKey.isValid()");
    }
    database.reset();
    EXPECT_EQ(open()->allIdentities(), (Set<Identity>{own(*open()), other, project}));
}

// Removing an unknown uuid returns false here, unlike PrivateKeyValueStore::remove, which returns
// true for a key it does not hold. The second removal of the same identity therefore fails.
TEST_F(IdentityDatabaseTest, RemovedIdentitiesStayRemoved)
{
    auto database = open();
    const Identity other = deviceIdentity("Other", PrivateKey::random());
    ASSERT_TRUE(database->addOrUpdateIdentity(other));
    EXPECT_FALSE(database->removeIdentity("unknown"));
    EXPECT_TRUE(database->removeIdentity(other.uuid()));
    EXPECT_FALSE(database->allIdentities().contains(other));
    EXPECT_FALSE(database->removeIdentity(other.uuid()));
    database.reset();
    EXPECT_EQ(open()->allIdentities().size(), 1);
}

// Memory must not run ahead of the file: a failed write or removal has to leave lookups answering
// as they would after a restart.
TEST_F(IdentityDatabaseTest, StoreFailuresLeaveMemoryAsTheStoreIs)
{
    auto database = open();
    const Identity other = deviceIdentity("Other", PrivateKey::random());
    {
        ForestEngine::injectFault(ForestEngine::Call::Set, 1);
        LogCapture capture;
        EXPECT_FALSE(database->addOrUpdateIdentity(other));
        EXPECT_TRUE(capture.contains(Severity::Error, "Could not commit updated identity."));
        EXPECT_TRUE(database->getIdentity(other.uuid()).isEmpty());
    }
    // The injected fault was spent by the failed call, so the same identity can now be stored
    // without clearing anything.
    ASSERT_TRUE(database->addOrUpdateIdentity(other));

    // A removal the store refuses leaves the identity known, as it will be at the next start.
    ForestEngine::injectFault(ForestEngine::Call::Delete, 1);
    EXPECT_FALSE(database->removeIdentity(other.uuid()));
    EXPECT_EQ(database->getIdentity(other.uuid()), other);
    EXPECT_TRUE(database->allIdentities().contains(other));
    database.reset();
    database = open();
    EXPECT_EQ(database->getIdentity(other.uuid()), other);
    EXPECT_TRUE(database->removeIdentity(other.uuid()));
}

// Fills the store before a database exists on it, then checks that loading passes over entries it
// cannot use and still creates the own identity.
TEST_F(IdentityDatabaseTest, UnreadableStoredValuesAreSkipped)
{
    const Identity other = deviceIdentity("Other", PrivateKey::random());
    {
        PrivateKeyValueStore store(directory + "/identity", deviceKey, nullptr);
        ASSERT_TRUE(store.put(other.uuid(), ModelToBix::convert(other, true)));
        // The next three values decrypt properly but give no Identity: one is empty, one is the
        // Bix form of an Extension, one is not Bix at all.
        ASSERT_TRUE(store.put("empty", QByteArray()));
        ASSERT_TRUE(store.put("not an identity", ModelToBix::convert(Extension("x", "y", 0), true)));
        ASSERT_TRUE(store.put("garbage", "garbage"));
    }
    {
        const PrivateKey stranger = PrivateKey::random();
        // Same file, different private key. The device key cannot open this entry, which is what
        // produces the warning checked below.
        PrivateKeyValueStore store(directory + "/identity", stranger, nullptr);
        ASSERT_TRUE(store.put("sealed to another key", ModelToBix::convert(deviceIdentity("X", stranger), true)));
    }
    LogCapture capture;
    auto database = open();
    EXPECT_EQ(database->allIdentities(), (Set<Identity>{other, own(*database)}));
    EXPECT_TRUE(capture.contains(Severity::Warning, "Couldn't decrypt value in \"Identity\""));
}

// The constructor itself must throw. The database is built here by hand because open() passes the
// valid deviceKey.
TEST_F(IdentityDatabaseTest, InvalidDeviceKeyStopsConstruction)
{
    const PrivateKey invalid = [] {
        PrivateKey key = PrivateKey::random();
        key.clear();
        return key;
    }();
    auto settings = Settings::fromMap({});
    EXPECT_EQ(thrownMessage([&] {
                  IdentityDatabase database(QDir(directory), invalid, *settings, trustedKeys, nullptr, nullptr);
              }),
              "Invalid private key.");
}

// Four threads race to update one shared identity while also adding 32 separate ones. Whatever the
// interleaving, the version with the latest timestamp must win, in memory and in the file.
TEST_F(IdentityDatabaseTest, ConcurrentUpdatesKeepTheLatestSignedVersion)
{
    auto database = open();
    const PrivateKey shared = PrivateKey::random();
    const Identity base = deviceIdentity("Shared", shared);
    const QDateTime start = QDateTime::currentDateTimeUtc();
    constexpr int threads = 4;
    constexpr int perThread = 8;
    std::vector<std::thread> workers;
    std::atomic<int> accepted{0};
    // Atomic because the slot runs in whichever worker thread emits the signal.
    std::atomic<int> emitted{0};
    QObject::connect(database.get(), &IdentityDatabase::identityUpdated, [&](const Identity&) { ++emitted; });
    for (int t = 0; t < threads; ++t) {
        // The thread number is copied since the loop goes on changing it. The rest is captured by
        // reference, which holds because the workers are joined before those variables go out of
        // scope.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                Identity version = base;
                version.description(QString("version %1 of %2").arg(i).arg(t));
                // The offset t * 8 + i gives each version its own millisecond, from start + 0 to
                // start + 31. A version arriving after a later one is refused, so the number
                // accepted varies from run to run.
                if (database->addOrUpdateIdentity(signedAt(version, shared, start.addMSecs(t * perThread + i))))
                    ++accepted;
                const Identity device = deviceIdentity(QString("Device %1 %2").arg(t).arg(i), PrivateKey::random());
                if (database->addOrUpdateIdentity(device))
                    ++accepted;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(emitted.load(), accepted.load());
    // All 32 device identities are new and get in, and at least one shared version does: the one
    // at start + 31 is later than its rivals. That makes 33 at the least.
    EXPECT_GE(accepted.load(), threads * perThread + 1);
    const Identity latest = database->getIdentity(shared.publicKey());
    EXPECT_EQ(latest.signature().timestamp(), start.addMSecs(threads * perThread - 1));
    // The own identity, the shared one and 32 devices: 34 in total.
    EXPECT_EQ(database->allIdentities().size(), 2 + threads * perThread);
    database.reset();
    database = open();
    EXPECT_EQ(database->getIdentity(shared.publicKey()), latest);
    EXPECT_EQ(database->allIdentities().size(), 2 + threads * perThread);
}

} // namespace

} // namespace IdentityDatabaseTestLocal
