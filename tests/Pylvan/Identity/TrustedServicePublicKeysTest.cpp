/*
 * Checks which public keys are chosen for the statistics service and the API server, given the
 * built-in constants and the settings. The constants are decoded once at namespace scope and serve
 * as the expected values, while the fixture turns a map of settings into a key set without an INI
 * file. The two kinds of key follow different rules: a configured statistics key joins the
 * built-in one, whereas a configured API key replaces the default that "staging" selects. They
 * also differ on bad input, as an undecodable statistics key is logged and an API key of the wrong
 * length is passed over silently.
 */
#include "Support/LogCapture.h"

#include "Pylvan/Constants.h"
#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

namespace TrustedServicePublicKeysTestLocal {

namespace {

// Decoded during static initialisation, before SetUp() has called Cryptography::init(), so
// PublicKey::fromBase64 has to work without it.
const PublicKey builtInStatistics = PublicKey::fromBase64(QLatin1String(PylvanConstants::builtInStatisticsServiceKey));
const PublicKey production = PublicKey::fromBase64(QLatin1String(PylvanConstants::productionApiServerKey));
const PublicKey staging = PublicKey::fromBase64(QLatin1String(PylvanConstants::stagingApiServerKey));

class TrustedServicePublicKeysTest : public ::testing::Test {
protected:
    void SetUp() override { Cryptography::init(); }

    static TrustedServicePublicKeys fromSettings(const QMap<QString, QVariant>& values)
    {
        return TrustedServicePublicKeys::fromSettings(*Settings::fromMap(values));
    }
};

TEST_F(TrustedServicePublicKeysTest, BuiltInKeysAreDistinctValidKeysInTheirTextForms)
{
    // 32 bytes are 256 bits, which take 43 base64 digits of 6 bits, or 44 characters with the "="
    // that fills the last group. The statistics key is stored without the padding and the API keys
    // with it, so decoding has to accept both.
    EXPECT_EQ(QByteArray(PylvanConstants::builtInStatisticsServiceKey).size(), 43);
    EXPECT_EQ(QByteArray(PylvanConstants::productionApiServerKey).size(), 44);
    EXPECT_EQ(QByteArray(PylvanConstants::stagingApiServerKey).size(), 44);
    EXPECT_TRUE(QByteArray(PylvanConstants::productionApiServerKey).endsWith('='));
    EXPECT_TRUE(QByteArray(PylvanConstants::stagingApiServerKey).endsWith('='));
    for (const PublicKey& key : {builtInStatistics, production, staging})
        EXPECT_TRUE(key.isValid());
    // If two of the constants were equal, the tests below could not tell which of them had been
    // chosen.
    EXPECT_NE(builtInStatistics, production);
    EXPECT_NE(builtInStatistics, staging);
    EXPECT_NE(production, staging);

    // The argument stands for staging: it switches the API server key and leaves the statistics
    // key as it is.
    const TrustedServicePublicKeys forProduction = TrustedServicePublicKeys::hardCodedDefaults(false);
    EXPECT_EQ(forProduction.statisticsServiceKeys, Set<PublicKey>{builtInStatistics});
    EXPECT_EQ(forProduction.apiServerKey, production);
    const TrustedServicePublicKeys forStaging = TrustedServicePublicKeys::hardCodedDefaults(true);
    EXPECT_EQ(forStaging.statisticsServiceKeys, Set<PublicKey>{builtInStatistics});
    EXPECT_EQ(forStaging.apiServerKey, staging);
}

TEST_F(TrustedServicePublicKeysTest, SettingsChooseTheKeys)
{
    // Random keys, so they cannot match a built-in one, and a result that contains them must have
    // taken them from the settings.
    const PublicKey configured = PrivateKey::random().publicKey();
    const PublicKey configuredApi = PrivateKey::random().publicKey();
    const QString statisticsKey = "TrustedServicePublicKeys/StatisticsService";
    const QString loadBuiltIn = "TrustedServicePublicKeys/LoadHardCodedPublicKeys";
    const QString apiKey = "TrustedServicePublicKeys/APIServerKey";
    struct Case {
        const char* name;
        QMap<QString, QVariant> settings;
        Set<PublicKey> statistics;
        PublicKey api;
    };
    // Values come back from the INI file as text, so the settings are text here.
    const std::vector<Case> cases = {
        {"none", {}, {builtInStatistics}, production},
        {"staging", {{"staging", "true"}}, {builtInStatistics}, staging},
        {"networking off", {{"Networking/Default", "false"}}, {}, production},
        {"networking off, built-ins on", {{"Networking/Default", "false"}, {loadBuiltIn, "true"}},
         {builtInStatistics}, production},
        {"built-ins off", {{loadBuiltIn, "false"}}, {}, production},
        {"configured and built-in", {{statisticsKey, configured.encodeBase64()}}, {configured, builtInStatistics},
         production},
        {"configured only", {{statisticsKey, configured.encodeBase64()}, {"Networking/Default", "false"}},
         {configured}, production},
        {"configured equals built-in", {{statisticsKey, builtInStatistics.encodeBase64()}}, {builtInStatistics},
         production},
        {"api key", {{apiKey, configuredApi.encodeBase64()}, {"staging", "true"}}, {builtInStatistics},
         configuredApi},
        {"api key with padding", {{apiKey, configuredApi.encodeBase64() + "="}}, {builtInStatistics}, configuredApi},
        {"api key of 31 bytes", {{apiKey, toBase64Url(QByteArray(31, '\x11'))}}, {builtInStatistics}, production},
        {"api key of 33 bytes", {{apiKey, toBase64Url(QByteArray(33, '\x11'))}, {"staging", "true"}},
         {builtInStatistics}, staging},
        {"empty api key", {{apiKey, ""}}, {builtInStatistics}, production},
    };
    // The built-in statistics key is used unless "Networking/Default" is false, and the
    // LoadHardCodedPublicKeys setting overrides that either way. With a configured key equal to
    // the built-in one, the set holds a single entry. API keys of 31 and 33 bytes lie just beside
    // the right length of 32 and fall back to the default, which is the staging key when "staging"
    // is on.
    for (const Case& c : cases) {
        TestSupport::LogCapture capture;
        const TrustedServicePublicKeys keys = fromSettings(c.settings);
        EXPECT_EQ(keys.statisticsServiceKeys, c.statistics) << c.name;
        EXPECT_EQ(keys.apiServerKey, c.api) << c.name;
        // Also holds for the API keys of the wrong length and the empty one: falling back to the
        // default logs neither a warning nor an error.
        EXPECT_EQ(capture.count(Severity::Warning) + capture.count(Severity::Error), 0) << c.name;
    }
}

TEST_F(TrustedServicePublicKeysTest, UndecodableStatisticsKeyIsLeftOutWithOneWarning)
{
    for (const char* networking : {"true", "false"}) {
        TestSupport::LogCapture capture;
        // Three base64 digits hold 18 bits, so "abc" gives at most 2 bytes and cannot be a 32-byte
        // key. With networking on the built-in key is still there; with it off the set ends up
        // empty.
        const TrustedServicePublicKeys keys = fromSettings(
            {{"TrustedServicePublicKeys/StatisticsService", "abc"}, {"Networking/Default", networking}});
        EXPECT_EQ(keys.statisticsServiceKeys,
                  QString(networking) == "true" ? Set<PublicKey>{builtInStatistics} : Set<PublicKey>{});
        EXPECT_EQ(keys.apiServerKey, production);
        // Must stop the test on failure: without a warning the search below would return end(),
        // which is then dereferenced.
        ASSERT_EQ(capture.count(Severity::Warning), 1);
        const QList<LogEvent> events = capture.events();
        const auto warning = std::find_if(events.begin(), events.end(),
                                          [](const LogEvent& e) { return e.severity == Severity::Warning; });
        EXPECT_EQ(warning->message(), "Invalid public key from settings");
        EXPECT_EQ(warning->variables.value("settingsKey").toString(), "TrustedServicePublicKeys/StatisticsService");
    }
}

} // namespace

} // namespace TrustedServicePublicKeysTestLocal
