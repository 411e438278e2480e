#include "Pylvan/Startup.h"

#include "Pylvan/SecretStore.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Support/LogCapture.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    void writeLegacyFile(const QByteArray& text)
    {
        QFile file(_dir.filePath("encryptedPrivateKey"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QByteArray storedSecret()
    {
        SecureStorePlaintext values(_dir.filePath("private"));
        SecretStore store(_dir.filePath("private"), values);
        return store.getSecret(QString());
    }

    QTemporaryDir _dir;
    Settings::FromMap _settings{QMap<QString, QVariant>{}};
};

TEST_F(StartupTest, LegacySourcesInOrder)
{
    EXPECT_TRUE(Startup::getLegacySecret(QDir(_dir.path()), _settings).isEmpty());

    PrivateKey fileKey = PrivateKey::random();
    writeLegacyFile(toBase64Url(fileKey.key().toQByteArray()).toLatin1());
    EXPECT_EQ(Startup::getLegacySecret(QDir(_dir.path()), _settings), fileKey.key().toQByteArray());

    // The setting wins over the file.
    PrivateKey settingKey = PrivateKey::random();
    _settings.setValue("customDevicePrivateKeyBase64", toBase64Url(settingKey.key().toQByteArray()));
    EXPECT_EQ(Startup::getLegacySecret(QDir(_dir.path()), _settings), settingKey.key().toQByteArray());
}

TEST_F(StartupTest, LegacyFileIsMovedIntoTheStoreWithItsNotice)
{
    PrivateKey legacy = PrivateKey::random();
    writeLegacyFile(toBase64Url(legacy.key().toQByteArray()).toLatin1());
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
    _settings.setValue("customDevicePrivateKeyBase64", toBase64Url(QByteArray(63, 'a')));
    try {
        Startup::getPrivateKey(QDir(_dir.path()), _settings);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Invalid size for private key");
    }
    EXPECT_TRUE(storedSecret().isEmpty());
}

TEST_F(StartupTest, InstanceNameCarriesTheTagInAJail)
{
    PrivateKey key = PrivateKey::random();
    EXPECT_EQ(Startup::instanceName(QString(), key), "Pylvan");
    EXPECT_EQ(Startup::instanceName("/tmp/x", key), "Pylvan-" + key.publicKey().toTag());
    EXPECT_EQ(Startup::instanceName("/tmp/x", key).size(), 15);
}

} // namespace
