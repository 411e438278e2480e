#pragma once

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Set.h"

class Settings;

// The public keys of the services this device trusts: the statistics-service
// keys (a statistics request is answered only when one of them signed it)
// and the key of the API service. A plain immutable value, read without a
// lock from any thread.
class TrustedServicePublicKeys {
public:
    TrustedServicePublicKeys(Set<PublicKey> statisticsServiceKeysValue, PublicKey apiServerKeyValue);

    // The built-in statistics-service key and the staging or production
    // API-server key. The three built-in keys are decoded once per process.
    static TrustedServicePublicKeys hardCodedDefaults(bool staging);

    // The keys in effect, from the settings:
    //   "TrustedServicePublicKeys/StatisticsService": one more statistics
    //     key (a text that is no key logs a Warning and is left out);
    //   "TrustedServicePublicKeys/LoadHardCodedPublicKeys" (default
    //     "Networking/Default", itself true by default): also trust the
    //     built-in statistics key;
    //   "staging" (default false): the staging built-in API-server key;
    //   "TrustedServicePublicKeys/APIServerKey": replaces the built-in
    //     API-server key when it decodes to a key, silently ignored otherwise.
    // Throws nothing for bad settings.
    static TrustedServicePublicKeys fromSettings(const Settings& settings);

    Set<PublicKey> statisticsServiceKeys;
    PublicKey apiServerKey;
};
