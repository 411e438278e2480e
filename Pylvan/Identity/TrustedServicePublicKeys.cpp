/*
 * Builds the set of trusted service keys from built-in constants and settings. fromSettings()
 * gathers the statistics keys, adding the built-in one if allowed, and picks one API-server key,
 * with hardCodedDefaults() supplying the fallback.
 */
#include "Pylvan/Identity/TrustedServicePublicKeys.h"

#include "Pylvan/Constants.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"

namespace {

const QString settingsGroup = QStringLiteral("TrustedServicePublicKeys/");

struct BuiltInKeys {
    PublicKey statistics = PublicKey::fromBase64(QLatin1String(PylvanConstants::builtInStatisticsServiceKey));
    PublicKey production = PublicKey::fromBase64(QLatin1String(PylvanConstants::productionApiServerKey));
    PublicKey staging = PublicKey::fromBase64(QLatin1String(PylvanConstants::stagingApiServerKey));
};

const BuiltInKeys& builtInKeys()
{
    // A function-local static is initialised on first use and only once, even when several threads
    // arrive together.
    static const BuiltInKeys keys;
    return keys;
}

} // namespace

TrustedServicePublicKeys::TrustedServicePublicKeys(Set<PublicKey> statisticsServiceKeysValue,
                                                   PublicKey apiServerKeyValue)
    : statisticsServiceKeys(std::move(statisticsServiceKeysValue)), apiServerKey(std::move(apiServerKeyValue))
{
}

TrustedServicePublicKeys TrustedServicePublicKeys::hardCodedDefaults(bool staging)
{
    const BuiltInKeys& keys = builtInKeys();
    return TrustedServicePublicKeys({keys.statistics}, staging ? keys.staging : keys.production);
}

TrustedServicePublicKeys TrustedServicePublicKeys::fromSettings(const Settings& settings)
{
    Set<PublicKey> statisticsKeys;
    const QString statisticsText = settings.value(settingsGroup + "StatisticsService", QString()).toString();
    if (!statisticsText.isEmpty()) {
        // The nothrow overload reports bad text as an empty optional, so a wrong setting costs
        // only that key.
        if (const std::optional<PublicKey> key = PublicKey::fromBase64(statisticsText, std::nothrow)) {
            statisticsKeys.insert(*key);
        } else {
            const QString settingsKey = settingsGroup + "StatisticsService";
            LOG_WARNING("Invalid public key from settings", settingsKey);
        }
    }
    const bool networkingDefault = settings.value(QStringLiteral("Networking/Default"), true).toBool();
    const bool staging = settings.value(QStringLiteral("staging"), false).toBool();
    const TrustedServicePublicKeys defaults = hardCodedDefaults(staging);
    // An explicit setting beats the networking default. With "Networking/Default" false and this
    // setting absent, the built-in key is left out, and the set is empty if "StatisticsService"
    // gave none.
    if (settings.value(settingsGroup + "LoadHardCodedPublicKeys", networkingDefault).toBool())
        statisticsKeys.unite(defaults.statisticsServiceKeys);
    const QString apiText = settings.value(settingsGroup + "APIServerKey", QVariant()).toString();
    const std::optional<PublicKey> apiKey = PublicKey::fromBase64(apiText, std::nothrow);
    // The switch for built-in keys affects the statistics keys only; the API-server key falls back
    // to the built-in one regardless.
    return TrustedServicePublicKeys(statisticsKeys, apiKey ? *apiKey : defaults.apiServerKey);
}
