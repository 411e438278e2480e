/*
 * Checks how a store configuration is read and written as JSON and how the 16-byte store
 * identifier is encoded, parsed and ordered. Failures are compared by the text that
 * thrownMessage() returns, so rewording an error message breaks these tests. The tests that touch
 * the disk work in a temporary directory of their own, and what saveConfig() writes is read back
 * through parseConfig() as well as compared as raw bytes.
 */
#include "Support/Files.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/KeyValueFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Store/UUID.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <functional>

namespace KeyValueFactoryTestLocal {

namespace {

using TestSupport::readFile;
using TestSupport::writeFile;

using TestSupport::thrownMessage;

TEST(KeyValueFactory, StorageLimitIsAnUnsignedDecimalString)
{
    EXPECT_EQ(KeyValueFactory::getStorageLimit(QJsonObject()), 0u);
    EXPECT_EQ(KeyValueFactory::getStorageLimit({{"storageLimit", "0"}}), 0u);
    EXPECT_EQ(KeyValueFactory::getStorageLimit({{"storageLimit", "1073741824"}}), uint64_t(1) << 30);
    EXPECT_EQ(KeyValueFactory::getStorageLimit({{"storageLimit", "18446744073709551615"}}), UINT64_MAX);

    // An absent key means 0, but a present value must be a string of digits. The JSON number
    // 1073741824 is refused although its text form is accepted, and its message ends after the
    // colon because a number has no string value to print. The last entry is 2^64, one above the
    // largest accepted value.
    const std::vector<std::pair<QJsonValue, QString>> invalid = {
        {QJsonValue(1073741824), "storageLimit is invalid: "},
        {QJsonValue("-5"), "storageLimit is invalid: -5"},
        {QJsonValue("lots"), "storageLimit is invalid: lots"},
        {QJsonValue(""), "storageLimit is invalid: "},
        {QJsonValue("18446744073709551616"), "storageLimit is invalid: 18446744073709551616"},
    };
    for (const auto& c : invalid) {
        EXPECT_EQ(thrownMessage([&] { KeyValueFactory::getStorageLimit({{"storageLimit", c.first}}); }), c.second);
    }
}

TEST(KeyValueFactory, ParseConfigReadsOnlyJsonObjects)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("store.json");
    EXPECT_EQ(thrownMessage([&] { KeyValueFactory::parseConfig(path); }), "File does not exist");
    for (const QByteArray& content : {QByteArray("[]"), QByteArray(), QByteArray("{\"type\":"), QByteArray("42")}) {
        QFile::remove(path);
        writeFile(path, content);
        EXPECT_EQ(thrownMessage([&] { KeyValueFactory::parseConfig(path); }), "Failed to read json file") << content.data();
    }
    QFile::remove(path);
    writeFile(path, "{\"type\": \"Memory\"}");
    EXPECT_EQ(KeyValueFactory::parseConfig(path).value("type").toString(), "Memory");
}

TEST(KeyValueFactory, SaveConfigWritesANewFileInKeyOrderAndNeverReplacesOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("store.json");
    KeyValueFactory::saveConfig(path, {{"uuid", "x"}, {"type", "Memory"}, {"storageLimit", "0"}});
    const QByteArray written = readFile(path);
    // The keys are passed as uuid, type, storageLimit, yet must appear sorted by name in the file.
    EXPECT_LT(written.indexOf("\"storageLimit\""), written.indexOf("\"type\""));
    EXPECT_LT(written.indexOf("\"type\""), written.indexOf("\"uuid\""));
    EXPECT_EQ(KeyValueFactory::parseConfig(path).value("type").toString(), "Memory");

    EXPECT_EQ(thrownMessage([&] { KeyValueFactory::saveConfig(path, {{"type", "Other"}}); }), "File already exist");
    EXPECT_EQ(readFile(path), written);
    // Only the target remains: no temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"store.json"}));
}

TEST(KeyValueFactory, SaveConfigIntoAMissingDirectoryFailsToOpen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("missing/store.json");
    EXPECT_TRUE(thrownMessage([&] { KeyValueFactory::saveConfig(path, {{"type", "Memory"}}); })
                    .startsWith("failed to open file: "));
    EXPECT_FALSE(QFile::exists(path));
}

TEST(StoreUUID, TextFormRoundTripsThroughJson)
{
    const Store::UUID id = Store::UUID::generate();
    const QString text = id.toString();
    // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters, and the two padding
    // signs that would make it 24 are left off. Parsing accepts both forms.
    EXPECT_EQ(text.size(), 22);
    EXPECT_FALSE(text.contains('='));
    EXPECT_EQ(Store::UUID::fromJson({{"uuid", text}}), id);
    EXPECT_EQ(Store::UUID::fromJson({{"uuid", text + "=="}}), id);
    EXPECT_NE(Store::UUID::generate(), id);
}

TEST(StoreUUID, RefusesMissingAndWrongSizedIdentifiers)
{
    EXPECT_EQ(thrownMessage([] { Store::UUID::fromJson({{"type", "Memory"}}); }), "Store ID is not present");
    // 15 bytes encode to exactly 20 characters without padding, so the text is well formed and it
    // is the decoded length that gets refused.
    const QString fifteen = QString::fromLatin1(QByteArray(15, 'x').toBase64(QByteArray::Base64UrlEncoding));
    EXPECT_EQ(thrownMessage([&] { Store::UUID::fromJson({{"uuid", fifteen}}); }), "Invalid uuid size");
    EXPECT_EQ(thrownMessage([] { Store::UUID::fromJson({{"uuid", 12}}); }), "Invalid uuid size");
    EXPECT_EQ(thrownMessage([] { Store::UUID(QByteArray(17, 'x')); }), "Invalid uuid size");
}

TEST(StoreUUID, OrdersBytewiseOverUnsignedBytes)
{
    // 0x7f is 127 and 0x80 is 128, but where char is signed 0x80 reads as -128 and would sort
    // first, so a plain char comparison would swap the two.
    QByteArray low(16, '\0');
    QByteArray high(16, '\0');
    low[0] = char(0x7f);
    high[0] = char(0x80);
    EXPECT_TRUE(Store::UUID(low) < Store::UUID(high));
    EXPECT_FALSE(Store::UUID(high) < Store::UUID(low));
    EXPECT_TRUE(Store::UUID(low) != Store::UUID(high));
}

} // namespace

} // namespace KeyValueFactoryTestLocal
