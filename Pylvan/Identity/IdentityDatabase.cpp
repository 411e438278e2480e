/*
 * Keeps identities in a map that mirrors an encrypted store, both addressed by uuid. Construction
 * fills the map from the store, then makes the device's own identity if its public key is not
 * among the loaded ones. Lookups read the map alone, while an update or a removal goes to the
 * store first and reaches the map only when the store reports success. One recursive mutex covers
 * these steps, and an accepted update is announced once the lock is gone.
 */
#include "Pylvan/Identity/IdentityDatabase.h"

#include "Pylvan/Identity/TrustedServicePublicKeys.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QMutexLocker>

namespace {

// An environment variable's bytes as Latin-1, up to the first zero byte.
QString environmentText(const char* variable)
{
    return QString::fromLatin1(qgetenv(variable).constData());
}

} // namespace

IdentityDatabase::IdentityDatabase(const QDir& dir, const PrivateKey& privateKey, const Settings& settings,
                                   const TrustedServicePublicKeys& trustedKeys, StatisticsCollector* statistics,
                                   QObject* parent)
    : QObject(parent),
      _store(dir.filePath(QStringLiteral("identity")), privateKey, statistics, QStringLiteral("Identity")),
      _trustedKeys(trustedKeys)
{
    if (!privateKey.isValid())
        throw RuntimeException("Invalid private key.", {}, HERE);
    // Loading has to come first: createOwnIdentity() searches the map for the device's key, and
    // with a map still empty it would generate a new identity at every start.
    load();
    createOwnIdentity(privateKey, settings);
}

IdentityDatabase::~IdentityDatabase() = default;

void IdentityDatabase::load()
{
    QMutexLocker lock(&_mutex);
    for (const QByteArray& value : _store.values()) {
        if (value.isEmpty())
            continue;
        const ModelObject record = ModelFromBix::read(Identity::objectInfo(), value, true);
        Identity identity;
        // The type id is compared before the static_cast; a record of another type leaves the
        // identity empty, and the check below skips it.
        if (record.constData()->typeId() == Identity::Type)
            identity = Identity(static_cast<const Identity::Data*>(record.constData().get()));
        if (identity.isEmpty())
            continue;
        // The store holds only hashes of its keys, so the uuid has to come from the identity
        // itself.
        _identities.insert(identity.uuid(), identity);
    }
}

void IdentityDatabase::createOwnIdentity(const PrivateKey& privateKey, const Settings& settings)
{
    const PublicKey publicKey = privateKey.publicKey();
    // An existing own identity is kept as it is, whatever the settings say now.
    if (!getIdentity(publicKey).isEmpty())
        return;
    const QString tag = publicKey.toTag();
    LOG_NOTICE("Generating a new identity.", tag);
    // The first non-empty source wins: the setting, USER, USERNAME, then the key's tag. With no
    // setting and no USER, a USERNAME of "anna" gives "anna".
    QString name = settings.value(QStringLiteral("currentUserName"), QVariant()).toString();
    if (name.isEmpty())
        name = environmentText("USER");
    if (name.isEmpty())
        name = environmentText("USERNAME");
    if (name.isEmpty())
        name = tag;

    Identity own;
    own.type(IdentityType::Device);
    // simplified() trims and collapses whitespace, so "  Anna   B " becomes "Anna B".
    own.name(name.simplified());
    own.sign(privateKey);
    // When the chosen name gives an invalid identity, the key's tag replaces it, and the identity
    // is signed anew because its content changed after the first signature.
    if (!own.valid()) {
        own.name(tag);
        own.sign(privateKey);
    }
    if (!addOrUpdateIdentity(own))
        LOG_BUG("Could not generate initial local identity.");
}

Identity IdentityDatabase::getIdentity(const QByteArray& uuid) const
{
    QMutexLocker lock(&_mutex);
    return _identities.value(uuid);
}

Identity IdentityDatabase::getIdentity(const PublicKey& peerKey) const
{
    // The macro takes the condition that means failure, hence the negation.
    if (INVARIANT_FAILED(!peerKey.isValid()))
        return Identity();
    return getIdentity(peerKey.encode());
}

bool IdentityDatabase::hasVerifiedEmailAddress(const Identity& identity) const
{
    return identity.hasVerifiedEmailAddress(_trustedKeys);
}

bool IdentityDatabase::addOrUpdateIdentity(const Identity& identity)
{
    if (!identity.valid()) {
        LOG_ERROR("Identity is invalid.");
        return false;
    }
    {
        // The comparison and the write form one update of the uuid.
        QMutexLocker lock(&_mutex);
        const QByteArray uuid = identity.uuid();
        // getIdentity() locks the same mutex again in this thread, which works only because the
        // mutex is recursive.
        const Identity stored = getIdentity(uuid);
        if (identity == stored)
            return false;
        // Nothing stored: the empty signature's null time is earlier than any.
        const QDateTime storedTime = stored.signature().timestamp();
        // Equal times are refused too: with 10:00 stored, a different identity signed at 10:00 is
        // turned away and one signed at 10:01 is accepted.
        if (storedTime.isValid() && !(storedTime < identity.signature().timestamp())) {
            LOG_WARNING("Tried to store an Identity with an older timestamp than the currently stored Identity.");
            return false;
        }
        if (!_store.put(uuid, ModelToBix::convert(identity, true))) {
            LOG_ERROR("Could not commit updated identity.");
            return false;
        }
        _identities.insert(uuid, identity);
    }
    // Slots run without the lock held here, so another thread may already have stored a newer
    // version than the one passed along.
    emit identityUpdated(identity);
    return true;
}

bool IdentityDatabase::removeIdentity(const QByteArray& uuid)
{
    QMutexLocker lock(&_mutex);
    if (!_identities.contains(uuid))
        return false;
    // The store first: an identity the store keeps stays known, as it would
    // come back at the next start.
    if (!_store.remove(uuid))
        return false;
    _identities.remove(uuid);
    return true;
}

Set<Identity> IdentityDatabase::allIdentities() const
{
    QMutexLocker lock(&_mutex);
    Set<Identity> all;
    // The result is a snapshot: later updates and removals do not show in it.
    for (const Identity& identity : _identities)
        all.insert(identity);
    return all;
}
