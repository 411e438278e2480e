// The application object built in this process on a temporary data directory.
#include "Support/LogCapture.h"

#include "Pylvan/Pylvan.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

namespace {

class PylvanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_dir.isValid());
    }

    std::unique_ptr<Pylvan> make(const QMap<QString, QVariant>& values)
    {
        auto settings = Settings::fromQSettings(iniPath);
        settings->setValues(values);
        return std::make_unique<Pylvan>(deviceKey, QDir(_dir.path()), std::move(settings), false, "test", nullptr);
    }

    QTemporaryDir _dir;
    const QString iniPath = _dir.filePath("Pylvan.ini");
    const PrivateKey deviceKey = PrivateKey::random();
};

TEST_F(PylvanTest, BuildsTheTrustedKeysAndTheIdentityDatabaseFromTheSettings)
{
    const PublicKey configuredApiKey = PrivateKey::random().publicKey();
    TestSupport::LogCapture capture;
    auto pylvan = make({{"currentUserName", " Ann  Lee"},
                        {"TrustedServicePublicKeys/APIServerKey", configuredApiKey.encodeBase64()},
                        {"Networking/Default", "false"}});
    EXPECT_EQ(pylvan->trustedKeys().apiServerKey, configuredApiKey);
    EXPECT_TRUE(pylvan->trustedKeys().statisticsServiceKeys.isEmpty());

    const Identity own = pylvan->identityDatabase().getIdentity(pylvan->devicePublicKey());
    EXPECT_EQ(own.name(), "Ann Lee");
    EXPECT_EQ(own.uuid(), deviceKey.publicKey().encode());
    EXPECT_TRUE(QFileInfo(_dir.filePath("identities")).isDir());
    EXPECT_EQ(capture.count(Severity::Error) + capture.count(Severity::Bug), 0);

    // The next start loads the same identity, reading it from the store once.
    pylvan.reset();
    pylvan = make({{"currentUserName", "Someone Else"}});
    EXPECT_EQ(pylvan->identityDatabase().getIdentity(pylvan->devicePublicKey()), own);
    // The identity store is closed before the statistics collector, which
    // keeps the store's counts in the settings.
    pylvan.reset();
    EXPECT_EQ(QSettings(iniPath, QSettings::IniFormat).value("StatKvsIdentityGetCount").toLongLong(), 1);
}

} // namespace
