// Identities and trusted services: the Identity records and the
// IdentityDatabase that keeps them sealed to the device key in a
// PrivateKeyValueStore, passphrase-sealed private keys (EncryptedPrivateKey),
// the TrustedServicePublicKeys, and the identity-exchange, e-mail and
// service-verification messages. The application object owns one database:
//   IdentityDatabase identities(dir, privateKey, settings, trustedKeys, statistics, parent);
//   Identity own = identities.getIdentity(devicePublicKey);
//
#pragma once

#include "Pylvan/Identity/Identity.h"
#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QDir>
#include <QMap>
#include <QObject>
#include <QRecursiveMutex>

class Settings;
class StatisticsCollector;
class TrustedServicePublicKeys;

// Every identity the device knows, by uuid, in memory and in a private
// key-value store ("identity" in the given directory, statistics name
// "Identity") that only the device key opens. At construction it loads the
// stored identities and, at the device's first start, makes, signs and
// stores the device's own identity. Later versions of an identity are
// accepted when they are valid and signed later than the stored one.
//
// Every public call may come from any thread: one recursive mutex guards the
// map and the store, and identityUpdated is emitted after it is released.
class IdentityDatabase : public QObject {
    Q_OBJECT

public:
    // The device key is kept by reference by the store and must outlive the
    // database. Throws RuntimeException "Invalid private key." for an invalid
    // key, and what opening the store throws.
    IdentityDatabase(const QDir& dir, const PrivateKey& privateKey, const Settings& settings,
                     const TrustedServicePublicKeys& trustedKeys, StatisticsCollector* statistics, QObject* parent);
    ~IdentityDatabase() override;

    // A copy of the identity with that uuid, or the empty Identity.
    Identity getIdentity(const QByteArray& uuid) const;
    // The identity whose uuid is the key's 32 bytes (a device's own
    // identity); the empty Identity, after a Bug line, for an invalid key.
    Identity getIdentity(const PublicKey& peerKey) const;
    bool hasVerifiedEmailAddress(const Identity& identity) const;

    // Stores a new identity or a version signed later than the stored one;
    // true when it was stored, then identityUpdated is emitted.
    bool addOrUpdateIdentity(const Identity& identity);
    // Removes a known identity from the store and then from memory; true
    // when the store removed it. Nothing changes when the store refuses.
    bool removeIdentity(const QByteArray& uuid);
    Set<Identity> allIdentities() const;

signals:
    void identityUpdated(const Identity& identity);

private:
    void load();
    void createOwnIdentity(const PrivateKey& privateKey, const Settings& settings);

    PrivateKeyValueStore _store;
    QMap<QByteArray, Identity> _identities;
    const TrustedServicePublicKeys& _trustedKeys;
    mutable QRecursiveMutex _mutex;
};
