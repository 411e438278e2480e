/*
 * Drives the daemon's key handling at start-up against real temporary directories: taking over an
 * older key, keeping the device key in the "private" store, refusing when key and identity store
 * do not belong together, and recovering from a first start that stopped halfway. Cases prepare
 * files or settings, call Startup and then read the directory back through store objects of their
 * own. The order they model is getPrivateKey, then checkIdentityStore unless the key is new or a
 * first start is pending, then storing the identity, then finishFirstStart. Two child bodies take
 * that path on a small full disk and report by exit code.
 */
#include "Pylvan/Startup.h"

#include "Pylvan/Identity/Identity.h"
#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Support/LogCapture.h"
#include "Support/SmallDisk.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace StartupTestLocal {

namespace {

class StartupTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no case works on paths under a
    // directory that was not made.
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    // The text is on disk once the local QFile is destroyed at return, before the caller runs
    // Startup. ASSERT_TRUE leaves just this helper, not the calling test.
    void writeLegacyFile(const QByteArray& text)
    {
        QFile file(_dir.filePath("encryptedPrivateKey"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Opens the store afresh on each call, so the result is what a later process would find on
    // disk and not what Startup returned. The cases take an empty result as no key stored.
    QByteArray storedSecret()
    {
        SecureStorePlaintext values(_dir.filePath("private"));
        SecretStore store(_dir.filePath("private"), values);
        return store.getSecret(QString());
    }

    QTemporaryDir _dir;
    // Starts without values, so a case sees a key from the settings only if it puts one there.
    Settings::FromMap _settings{QMap<QString, QVariant>{}};
};

TEST_F(StartupTest, LegacySourcesInOrder)
{
    // With neither source present the answer is empty and not an exception, so having no legacy
    // key is an ordinary outcome for the caller.
    EXPECT_TRUE(Startup::getLegacySecret(QDir(_dir.path()), _settings).isEmpty());

    PrivateKey fileKey = PrivateKey::random();
    // The file holds the key as base64url text while getLegacySecret returns raw bytes, so the
    // comparison covers the decoding as well.
    writeLegacyFile(toBase64Url(fileKey.key().toQByteArray()).toLatin1());
    EXPECT_EQ(Startup::getLegacySecret(QDir(_dir.path()), _settings), fileKey.key().toQByteArray());

    // The setting wins over the file.
    PrivateKey settingKey = PrivateKey::random();
    // The file written above is still there with another key, so this is a real choice between two
    // sources.
    _settings.setValue("customDevicePrivateKeyBase64", toBase64Url(settingKey.key().toQByteArray()));
    EXPECT_EQ(Startup::getLegacySecret(QDir(_dir.path()), _settings), settingKey.key().toQByteArray());
}

TEST_F(StartupTest, LegacyFileIsMovedIntoTheStoreWithItsNotice)
{
    PrivateKey legacy = PrivateKey::random();
    writeLegacyFile(toBase64Url(legacy.key().toQByteArray()).toLatin1());
    // Has to exist before getPrivateKey runs, because the notice is logged during that call.
    TestSupport::LogCapture capture;
    PrivateKey key = Startup::getPrivateKey(QDir(_dir.path()), _settings);
    EXPECT_EQ(key.key().toQByteArray(), legacy.key().toQByteArray());
    EXPECT_EQ(storedSecret(), legacy.key().toQByteArray());
    EXPECT_TRUE(capture.contains(Severity::Notice, "The legacy secrets Setting::customDevicePrivateKeyBase64 and/or "
                                 "File::encryptedPrivateKey may be removed."));
    // The file is left in place, and the store is read from now on.
    EXPECT_TRUE(QFile::exists(_dir.filePath("encryptedPrivateKey")));
    PrivateKey again = Startup::getPrivateKey(QDir(_dir.path()), _settings);
    EXPECT_EQ(again.key().toQByteArray(), legacy.key().toQByteArray());
}

TEST_F(StartupTest, LegacyKeyOfWrongSizeIsRefused)
{
    // The text decodes to 63 bytes without trouble, so the refusal comes from the size check on
    // the key and not from the base64 step.
    _settings.setValue("customDevicePrivateKeyBase64", toBase64Url(QByteArray(63, 'a')));
    try {
        Startup::getPrivateKey(QDir(_dir.path()), _settings);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Invalid size for private key");
    }
    // The size must be checked before storing; otherwise the next start would find the refused
    // bytes in the store.
    EXPECT_TRUE(storedSecret().isEmpty());
}

TEST_F(StartupTest, InstanceNameCarriesTheTagInAJail)
{
    PrivateKey key = PrivateKey::random();
    EXPECT_EQ(Startup::instanceName(QString(), key), "Pylvan");
    EXPECT_EQ(Startup::instanceName("/tmp/x", key), "Pylvan-" + key.publicKey().toTag());
    // 15 is the 7 characters of "Pylvan-" plus a tag of 8.
    EXPECT_EQ(Startup::instanceName("/tmp/x", key).size(), 15);
}

} // namespace

namespace {

// A data directory that lost its "private" store while "identities" kept data
// sealed to the old key: no new key, one clear refusal, nothing written.
TEST_F(StartupTest, NoNewKeyIsMadeOverDataSealedToAMissingOne)
{
    ASSERT_TRUE(QDir().mkpath(_dir.filePath("identities")));
    QFile sealed(_dir.filePath("identities/identity"));
    ASSERT_TRUE(sealed.open(QIODevice::WriteOnly));
    sealed.write("sealed to the old key");
    // Closed here so that the bytes are on disk, and the file is not empty, when getPrivateKey
    // looks at the folder.
    sealed.close();
    TestSupport::LogCapture capture;
    try {
        Startup::getPrivateKey(QDir(_dir.path()), _settings);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_TRUE(e.message().startsWith("The device key is missing: \"" + _dir.filePath("private")))
            << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(_dir.filePath("identities"))) << e.message().toStdString();
    }
    // Even an empty "private" folder left behind would change what the next start finds, so the
    // refusal has to come before the store is created.
    EXPECT_FALSE(QFileInfo::exists(_dir.filePath("private")));
    EXPECT_FALSE(capture.contains(Severity::Notice, "Generated and stored a new private key."));

    // An empty "identities" holds nothing sealed: a new key is made.
    ASSERT_TRUE(QDir(_dir.filePath("identities")).removeRecursively());
    // The folder is made again, not just removed, to show that its contents decide and not its
    // presence.
    ASSERT_TRUE(QDir().mkpath(_dir.filePath("identities")));
    bool generated = false;
    const PrivateKey key = Startup::getPrivateKey(QDir(_dir.path()), _settings, &generated);
    EXPECT_TRUE(generated);
    EXPECT_EQ(storedSecret(), key.key().toQByteArray());
    // The flag is still true from the call above. Finding the stored key must set it back to
    // false, not leave it untouched.
    Startup::getPrivateKey(QDir(_dir.path()), _settings, &generated);
    EXPECT_FALSE(generated);
}

// Takes one identity store through its states in order, each built on the one before: no folder,
// no file, an empty file, a foreign entry, the right entry. Each refusal has wording of its own,
// so the steps can't be reordered without changing the expected texts.
TEST_F(StartupTest, TheIdentityStoreOfAnExistingKeyMustHoldTheDevicesIdentity)
{
    const PrivateKey key = PrivateKey::random();
    const QDir data(_dir.path());
    // Turns the check into text: the message when it refuses, an empty string when it passes.
    const auto refusal = [&] {
        try {
            Startup::checkIdentityStore(data, key);
        } catch (const Exception& e) {
            return e.message();
        }
        return QString();
    };
    const QString store = _dir.filePath("identities/identity");
    // The whole folder deleted is refused as well: without the mark of an
    // unfinished first start the key had its identity.
    EXPECT_TRUE(refusal().startsWith("The identity store \"" + store + "\" is missing with its folder, but"))
        << refusal().toStdString();
    ASSERT_TRUE(QDir().mkpath(_dir.filePath("identities")));
    EXPECT_TRUE(refusal().startsWith("The identity store \"" + store + "\" is missing, but the device key exists"))
        << refusal().toStdString();
    {
        // Opening for writing creates the file with zero bytes, and the scope closes it before the
        // check looks at it.
        QFile empty(store);
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    EXPECT_TRUE(refusal().contains("\" is empty, but")) << refusal().toStdString();
    // Removed so that the store below starts a new file instead of opening the zero-byte one.
    ASSERT_TRUE(QFile::remove(store));

    Identity own;
    own.type(IdentityType::Device);
    own.name("device");
    own.sign(key);
    {
        // Scoped so that this store object is gone before the check opens the same file.
        PrivateKeyValueStore identities(store, key, nullptr);
        // Another device's key: the store does not hold this device's identity.
        ASSERT_TRUE(identities.put(QByteArray(32, 'o'), ModelToBix::convert(own, true)));
    }
    // The record is the device's own and signed with its key; only the name it is stored under is
    // foreign. The check therefore goes by the entry for the device's public key.
    EXPECT_TRUE(refusal().contains("does not hold this device's identity")) << refusal().toStdString();
    {
        PrivateKeyValueStore identities(store, key, nullptr);
        // The foreign entry is still in the store, so passing depends on the own entry being
        // present, not on it being alone.
        ASSERT_TRUE(identities.put(key.publicKey().encode(), ModelToBix::convert(own, true)));
    }
    EXPECT_EQ(refusal(), QString());
    // Sealed to another key: it cannot be read.
    EXPECT_THROW(Startup::checkIdentityStore(data, PrivateKey::random()), Exception);
}

// The own identity of the key, stored as the identity database stores it.
void storeOwnIdentity(const QString& dataDirectory, const PrivateKey& key)
{
    // mkpath also succeeds when the folder exists, so this can run again over a directory that an
    // earlier start has filled; the identity is then put under the same name once more.
    QDir().mkpath(dataDirectory + "/identities");
    Identity own;
    own.type(IdentityType::Device);
    own.name("device");
    own.sign(key);
    PrivateKeyValueStore identities(dataDirectory + "/identities/identity", key, nullptr);
    identities.put(key.publicKey().encode(), ModelToBix::convert(own, true));
}

// A first start that stopped at each step: the next start goes on from
// there or starts anew, never refuses for good; a finished one keeps its key.
TEST_F(StartupTest, AFirstStartThatDidNotFinishIsTakenUpByTheNext)
{
    // stop changes the directory right after the first getPrivateKey, as if the start had ended
    // there. keyKept says whether the next start must return the same key, setAside whether it
    // must log the unfinished-start warning.
    struct Case {
        const char* name;
        std::function<void(const QString& data, const PrivateKey& first)> stop;
        bool keyKept;
        bool setAside;
    };
    // Only the lost private/current leads to a new key. An empty identity file brings the warning
    // too, but the key survives; the other two cases go on silently with the key they have.
    const Case cases[] = {
        {"key stored, no identity store", [](const QString&, const PrivateKey&) {}, true, false},
        {"metadata of the key lost",
         [](const QString& data, const PrivateKey&) { ASSERT_TRUE(QFile::remove(data + "/private/current")); }, false,
         true},
        {"identity store empty",
         [](const QString& data, const PrivateKey&) {
             QDir().mkpath(data + "/identities");
             QFile file(data + "/identities/identity");
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         true, true},
        {"identity stored, mark left", [](const QString& data, const PrivateKey& first) { storeOwnIdentity(data, first); },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QDir data(dir.path());
        bool generated = false;
        const PrivateKey first = Startup::getPrivateKey(data, _settings, &generated);
        ASSERT_TRUE(generated);
        // getPrivateKey sets the pending mark itself when it makes a key, and each case starts
        // from that state.
        EXPECT_TRUE(Startup::firstStartPending(data));
        c.stop(dir.path(), first);

        // Made anew in each round and after the damage, so a warning from an earlier case or from
        // the first start can't satisfy this one.
        TestSupport::LogCapture capture;
        const PrivateKey next = Startup::getPrivateKey(data, _settings, &generated);
        EXPECT_EQ(next.key().toQByteArray() == first.key().toQByteArray(), c.keyKept);
        // The flag must agree with the key: a new key reported as old would send the caller on to
        // a check of an identity store that can't match it.
        EXPECT_EQ(generated, !c.keyKept);
        EXPECT_EQ(capture.contains(Severity::Warning, "The first start in this data directory did not finish"),
                  c.setAside);
        // What the daemon then does: check the store unless a first start
        // is pending, make the identity, finish the first start.
        if (!generated && !Startup::firstStartPending(data)) {
            EXPECT_NO_THROW(Startup::checkIdentityStore(data, next));
        }
        storeOwnIdentity(dir.path(), next);
        // From here on the ordinary rules apply: the store must pass the check, and a further
        // start must return the same key without generating one.
        Startup::finishFirstStart(data, next);
        EXPECT_FALSE(Startup::firstStartPending(data));
        EXPECT_NO_THROW(Startup::checkIdentityStore(data, next));
        EXPECT_EQ(Startup::getPrivateKey(data, _settings, &generated).key().toQByteArray(), next.key().toQByteArray());
        EXPECT_FALSE(generated);
    }
}

} // namespace

namespace {

// A first start on a disk with only a few KiB free: whatever it managed to
// write, the start after room was made finishes with a key and its identity.
TEST_CHILD(firstStartOnANearlyFullDisk)
{
    // Runs in the child process, where the exit code names the step that failed: 2 to 4 for
    // handling the filler, 5 for a pending mark that stayed, 6 for an exception on the second
    // start, whose message goes to stderr.
    const QString disk = args.value(0);
    const int freeKiB = args.value(1).toInt();
    if (!TestSupport::mountSmallDisk(disk, 256))
        return TestSupport::smallDiskUnavailable;
    Settings::FromMap settings{QMap<QString, QVariant>{}};
    if (!TestSupport::fillDisk(disk + "/filler"))
        return 2;
    // Filling the disk first and cutting the file afterwards avoids having to know what the file
    // system itself uses. With 16 the filler loses 16384 bytes; with 0 it keeps its size and the
    // disk stays full.
    if (!QFile::resize(disk + "/filler", QFileInfo(disk + "/filler").size() - freeKiB * 1024))
        return 3;
    try {
        bool generated = false;
        const PrivateKey key = Startup::getPrivateKey(QDir(disk), settings, &generated);
        storeOwnIdentity(disk, key);
        Startup::finishFirstStart(QDir(disk), key);
    } catch (...) {
        // Stopped by the full disk somewhere: what the next start must take up.
    }
    // Gives the room back but keeps whatever the first attempt wrote, which is the state under
    // test.
    if (!QFile::remove(disk + "/filler"))
        return 4;
    try {
        bool generated = false;
        const PrivateKey key = Startup::getPrivateKey(QDir(disk), settings, &generated);
        if (!generated && !Startup::firstStartPending(QDir(disk)))
            Startup::checkIdentityStore(QDir(disk), key);
        storeOwnIdentity(disk, key);
        Startup::finishFirstStart(QDir(disk), key);
        // Checked without the guard used above: once the first start is finished, the store has to
        // pass whatever the first attempt left behind.
        Startup::checkIdentityStore(QDir(disk), key);
        if (Startup::firstStartPending(QDir(disk)))
            return 5;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.message().toUtf8().constData());
        return 6;
    }
    return 0;
}

TEST_F(StartupTest, AFirstStartOnANearlyFullDiskLeavesADataDirectoryTheNextStartTakes)
{
    // The sizes move the point at which the first start runs out of room. Each gets its own
    // directory, since leftovers of one size would change the start of the next.
    for (const int freeKiB : {0, 4, 8, 16, 32, 64}) {
        SCOPED_TRACE(freeKiB);
        QTemporaryDir dir;
        const auto result =
            TestSupport::runOnSmallDisk("firstStartOnANearlyFullDisk", {dir.path(), QString::number(freeKiB)});
        // The child returns smallDiskUnavailable when the mount is refused. That has to be told
        // apart before the exit code is compared with 0.
        if (TestSupport::smallDiskSkipped(result))
            GTEST_SKIP() << "mounting a small tmpfs in a user namespace is not permitted here";
        ASSERT_TRUE(result.exited) << result.err.toStdString();
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    }
}

// A new device key that does not fit on the disk is not reported as stored,
// and the next start with room again makes and keeps a key.
TEST_CHILD(startupKeyOnFullDisk)
{
    const QString disk = args.value(0);
    if (!TestSupport::mountSmallDisk(disk, 64))
        return TestSupport::smallDiskUnavailable;
    Settings::FromMap settings{QMap<QString, QVariant>{}};
    if (!TestSupport::fillDisk(disk + "/filler"))
        return 2;
    TestSupport::LogCapture capture;
    try {
        Startup::getPrivateKey(QDir(disk), settings);
        return 3;
    } catch (const Exception& e) {
        // Only the failure to store counts. Another exception means getPrivateKey stopped for a
        // different reason, and the case would prove nothing about a full disk.
        if (!e.message().startsWith("Can't store the newly generated private key"))
            return 4;
    }
    if (capture.contains(Severity::Notice, "Generated and stored a new private key."))
        return 5;
    if (!QFile::remove(disk + "/filler"))
        return 6;
    const PrivateKey key = Startup::getPrivateKey(QDir(disk), settings);
    // The first call may make a key, the second must read that same key back. Two different keys
    // would mean the first was not kept.
    const PrivateKey again = Startup::getPrivateKey(QDir(disk), settings);
    return key.key().toQByteArray() == again.key().toQByteArray() ? 0 : 7;
}

TEST_F(StartupTest, AKeyThatDoesNotFitOnTheDiskIsNotReportedAsStored)
{
    const auto result = TestSupport::runOnSmallDisk("startupKeyOnFullDisk", {_dir.path()});
    if (TestSupport::smallDiskSkipped(result))
        GTEST_SKIP() << "mounting a small tmpfs in a user namespace is not permitted here";
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

} // namespace

} // namespace StartupTestLocal
