#include "Pylvan/Project/ProjectSettings.h"

#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <QTemporaryDir>

#include <iterator>

#include <gtest/gtest.h>

namespace ProjectSettingsTestLocal {

namespace {

class ProjectSettingsTest : public ::testing::Test {
protected:
    QString path(const QString& key) const { return QDir(temporary.path()).filePath(key); }

    QTemporaryDir temporary;
    const PrivateKey deviceKey = PrivateKey::random();
    ProjectSettings settings{QDir(temporary.path()), deviceKey};
};

} // namespace

TEST_F(ProjectSettingsTest, ValuesRoundTripSealedInFilesNamedByTheKey)
{
    const QByteArray uuid(16, '\x07');
    ASSERT_TRUE(settings.set("uuid", uuid));
    EXPECT_TRUE(settings.has("uuid"));
    EXPECT_EQ(settings.get("uuid"), uuid);

    // n + 40 bytes, opened by the device key from its own public key.
    const QByteArray first = TestSupport::readFile(path("uuid"));
    ASSERT_EQ(first.size(), uuid.size() + 40);
    EXPECT_EQ(first.indexOf(uuid), -1);
    EXPECT_EQ(deviceKey.decrypt(first, deviceKey.publicKey()), uuid);

    // The same value again: a fresh nonce, so other bytes of the same size.
    ASSERT_TRUE(settings.set("uuid", uuid));
    const QByteArray second = TestSupport::readFile(path("uuid"));
    EXPECT_EQ(second.size(), first.size());
    EXPECT_NE(second, first);
    EXPECT_NE(second.left(24), first.left(24));

    // A later value replaces the earlier one; keys are independent.
    ASSERT_TRUE(settings.set("mountname", QByteArray("Mount name")));
    ASSERT_TRUE(settings.set("uuid", QByteArray(16, '\x08')));
    EXPECT_EQ(settings.get("uuid"), QByteArray(16, '\x08'));
    EXPECT_EQ(settings.get("mountname"), "Mount name");

    // Another object over the same directory and key reads the same values.
    EXPECT_EQ(ProjectSettings(QDir(temporary.path()), deviceKey).get("mountname"), "Mount name");

    // The empty value is a 40-byte file.
    ASSERT_TRUE(settings.set("empty", QByteArray()));
    EXPECT_EQ(TestSupport::readFile(path("empty")).size(), 40);
    EXPECT_TRUE(settings.has("empty"));
    EXPECT_TRUE(settings.get("empty").isEmpty());
}

TEST_F(ProjectSettingsTest, AnUnsetKeyIsEmptyWithoutALogLine)
{
    TestSupport::LogCapture log;
    EXPECT_TRUE(settings.get("contentPrivateKey").isEmpty());
    EXPECT_FALSE(settings.has("contentPrivateKey"));
    EXPECT_FALSE(settings.remove("contentPrivateKey"));
    EXPECT_TRUE(log.events().isEmpty());
}

TEST_F(ProjectSettingsTest, RemoveDeletesTheFile)
{
    ASSERT_TRUE(settings.set("k", "v"));
    EXPECT_TRUE(settings.remove("k"));
    EXPECT_FALSE(settings.has("k"));
    EXPECT_FALSE(QFile::exists(path("k")));
    EXPECT_TRUE(settings.get("k").isEmpty());
    EXPECT_FALSE(settings.remove("k"));
}

TEST_F(ProjectSettingsTest, ADeletedDirectoryIsNeitherWrittenNorCreated)
{
    const QString directory = QDir(temporary.path()).filePath("project");
    ASSERT_TRUE(QDir().mkpath(directory));
    ProjectSettings gone(QDir(directory), deviceKey);
    ASSERT_TRUE(QDir(directory).removeRecursively());

    TestSupport::LogCapture log;
    EXPECT_FALSE(gone.set("k", "v"));
    EXPECT_TRUE(log.contains(Severity::Bug, "Dir for project meta value does not exist, key = \"k\"."));
    EXPECT_FALSE(QFileInfo::exists(directory));

    log.clear();
    EXPECT_TRUE(gone.get("k").isEmpty());
    EXPECT_TRUE(log.contains(Severity::Bug, "Dir for project meta value does not exist."));
    EXPECT_FALSE(gone.has("k"));
}

TEST_F(ProjectSettingsTest, UnreadableFiles)
{
    // Sealed by another device: the box does not open.
    const PrivateKey otherKey = PrivateKey::random();
    ASSERT_TRUE(ProjectSettings(QDir(temporary.path()), otherKey).set("foreign", "secret"));
    EXPECT_TRUE(settings.has("foreign"));
    EXPECT_EQ(TestSupport::thrownMessage([&] { settings.get("foreign"); }), "Could not decrypt message");

    // One flipped byte of an own file.
    ASSERT_TRUE(settings.set("flipped", "value"));
    QByteArray bytes = TestSupport::readFile(path("flipped"));
    bytes[30] = char(bytes.at(30) ^ 1);
    TestSupport::writeFile(path("flipped"), bytes);
    EXPECT_EQ(TestSupport::thrownMessage([&] { settings.get("flipped"); }), "Could not decrypt message");

    // Too short for a box.
    TestSupport::writeFile(path("short"), QByteArray(39, 'x'));
    EXPECT_EQ(TestSupport::thrownMessage([&] { settings.get("short"); }), "box is too small for encrypted data");

    // An empty file.
    TestSupport::writeFile(path("empty"), QByteArray());
    TestSupport::LogCapture log;
    EXPECT_TRUE(settings.get("empty").isEmpty());
    EXPECT_TRUE(log.contains(Severity::Error, "No content for project meta file."));
    EXPECT_TRUE(settings.has("empty"));
}

// Several device keys in one process, used in turn: each reads its own
// values, whether it sealed them itself or the key's own box did, and none
// opens another's; what each seals opens with the key's own box.
TEST_F(ProjectSettingsTest, DeviceKeysUsedInTurnEachOpenOnlyTheirOwnValues)
{
    const PrivateKey keys[] = {PrivateKey::random(), PrivateKey::random(), PrivateKey::random()};
    const int count = int(std::size(keys));
    QList<QDir> dirs;
    for (int k = 0; k < count; ++k) {
        dirs.append(QDir(path(QString::number(k))));
        ASSERT_TRUE(QDir().mkpath(dirs.last().path()));
    }
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < count; ++k) {
            SCOPED_TRACE(QString("round %1, key %2").arg(round).arg(k).toStdString());
            ProjectSettings own(dirs.at(k), keys[k]);
            const QByteArray value = "value " + QByteArray::number(k) + "/" + QByteArray::number(round);
            ASSERT_TRUE(own.set("sealed", value));
            EXPECT_EQ(keys[k].decrypt(TestSupport::readFile(dirs.at(k).filePath("sealed")), keys[k].publicKey()),
                      value);
            TestSupport::writeFile(dirs.at(k).filePath("boxed"), keys[k].encrypt(keys[k].publicKey(), value));
            EXPECT_EQ(own.get("boxed"), value);
            EXPECT_EQ(own.get("sealed"), value);
            const int other = (k + 1) % count;
            EXPECT_EQ(TestSupport::thrownMessage([&] { ProjectSettings(dirs.at(k), keys[other]).get("sealed"); }),
                      "Could not decrypt message");
        }
    }
}

TEST_F(ProjectSettingsTest, AFileThatCannotBeReplacedKeepsNothingHalfWritten)
{
    // A directory where the key's file would be: the save file does not open.
    ASSERT_TRUE(QDir().mkpath(path("blocked")));
    TestSupport::LogCapture log;
    EXPECT_FALSE(settings.set("blocked", "v"));
    EXPECT_TRUE(log.contains(Severity::Error, "Could not open project meta file for writing."));
    EXPECT_TRUE(QFileInfo(path("blocked")).isDir());
    EXPECT_EQ(QDir(temporary.path()).entryList(QDir::Files), QStringList());
}

} // namespace ProjectSettingsTestLocal
